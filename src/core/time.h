// Instants with nanosecond resolution and the zone in which their calendar
// fields are read.
//
// Time covers years 1 to 9999 and far beyond: it counts seconds from
// 0001-01-01 00:00:00 UTC, so the default value is that instant, the "zero
// time" that record types use to mean "unset".
//
// Thread safety: Zone and Time are immutable values, safe to share. Zone
// lookups of the local zone go through the C library's thread-safe
// localtime_r.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "core/duration.h"

namespace zentiq {

// A time zone: UTC, the machine's local zone, or a fixed offset.
class Zone {
 public:
  struct Offset {
    std::string abbreviation;  // "UTC", "BST", "" for an unnamed fixed offset
    int seconds_east = 0;      // offset east of UTC
  };

  Zone() = default;  // UTC
  static Zone Utc() { return Zone(); }
  static Zone Local();
  // A zone that is always `seconds_east` ahead of UTC; `name` may be empty.
  static Zone Fixed(std::string name, int seconds_east);

  // Abbreviation and offset in force at the given Unix second.
  Offset Lookup(int64_t unix_seconds) const;

  bool IsUtc() const { return kind_ == Kind::kUtc; }
  bool IsLocal() const { return kind_ == Kind::kLocal; }
  // "UTC", "Local", or the fixed zone's name.
  std::string Name() const;

  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  enum class Kind { kUtc, kLocal, kFixed };
  Kind kind_ = Kind::kUtc;
  int seconds_east_ = 0;
  // Names of fixed zones are interned for the life of the process, which
  // keeps Zone (and so every Time) small and cheap to copy; nullptr: no name.
  const std::string* name_ = nullptr;
};

enum class Weekday { kSunday, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// Calendar and clock fields of a Time in its zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  Weekday weekday = Weekday::kMonday;
  int year_day = 1;  // 1 to 366
  int offset_seconds = 0;
  std::string zone_abbreviation;
};

class Time {
 public:
  Time() = default;  // 0001-01-01 00:00:00 UTC, the zero time

  // The current wall-clock time in the local zone.
  static Time Now();
  static Time Unix(int64_t seconds, int64_t nanoseconds, Zone zone = Zone::Utc());
  static Time UnixNano(int64_t nanoseconds, Zone zone = Zone::Utc());
  static Time FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t, Zone zone = Zone::Utc());

  // The instant with the given calendar and clock fields in `zone`. Values
  // outside their usual ranges are normalised: month 13 is January of the
  // next year, day 0 the last day of the month before, hour 24 midnight of
  // the next day, and so on. In a local zone a clock reading that a
  // daylight-saving change skips or repeats yields one of the instants
  // around it.
  static Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                   int64_t second, int64_t nanosecond, const Zone& zone);

  CivilTime Civil() const;
  int64_t Year() const { return Civil().year; }
  int Month() const { return Civil().month; }
  int Day() const { return Civil().day; }
  int Hour() const { return Civil().hour; }
  int Minute() const { return Civil().minute; }
  int Second() const { return Civil().second; }
  int Nanosecond() const { return nsec_; }
  Weekday GetWeekday() const { return Civil().weekday; }
  int YearDay() const { return Civil().year_day; }

  const Zone& GetZone() const { return zone_; }
  Time In(Zone zone) const;
  Time Utc() const { return In(Zone::Utc()); }
  Time Local() const { return In(Zone::Local()); }

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  // Nanoseconds since the Unix epoch; wraps outside about 1678 to 2262.
  int64_t UnixNano() const;
  // Whole seconds since 0001-01-01 00:00:00 UTC.
  int64_t SecondsSinceYearOne() const { return sec_; }
  std::chrono::sys_time<std::chrono::nanoseconds> ToSysTime() const;

  Time Add(Duration d) const;
  // t - u, saturated to the range of Duration.
  Duration Sub(const Time& u) const;
  Time AddDate(int64_t years, int64_t months, int64_t days) const;
  // Rounds down (Truncate) or half up (Round) to a multiple of d counted
  // from the zero time; d <= 0 returns the time unchanged.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  // Comparisons look at the instant only, not at the zone.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // "2006-01-02 15:04:05.999999999 -0700 MST": the fraction with trailing
  // zeros removed and left out when zero; an unnamed zone shows its offset.
  std::string String() const;

 private:
  Time(int64_t sec, int32_t nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}

  int64_t sec_ = 0;   // seconds since 0001-01-01 00:00:00 UTC
  int32_t nsec_ = 0;  // 0 to 999'999'999
  Zone zone_;
};

// Days in the given month of the given (proleptic Gregorian) year.
int DaysInMonth(int64_t year, int month);
bool IsLeapYear(int64_t year);

}  // namespace zentiq
