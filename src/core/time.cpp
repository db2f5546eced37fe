/*
 * Converts between instants, held as seconds since year one plus nanoseconds, and the calendar
 * fields a zone's clock shows for them. The factories normalise their input and shift the epoch,
 * so the stored nanosecond part stays within one second. Date turns fields into an instant and
 * Civil turns an instant into fields, both taking the offset from Zone::Lookup; AddDate and String
 * build on them. Arithmetic works on the stored pair and keeps the zone.
 */
#include "core/time.h"

#include "core/civil_days.h"
#include "core/local_zone.h"

#include <ctime>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

namespace zentiq {
namespace {

// Nanoseconds counted from year one outgrow 64 bits: the Unix epoch alone is about 6.2e19, while
// INT64_MAX is about 9.2e18.
__extension__ using Int128 = __int128;

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01 to 1970-01-01 (719162 days).
constexpr int64_t kYearOneToUnix = 62'135'596'800;

// Rounds towards minus infinity, where plain division rounds towards zero. FloorDiv(-1, 86'400) is
// -1, so the second before the epoch belongs to day -1. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Moves whole multiples of `base` from lo into hi so that 0 <= lo < base.
void Normalise(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    // The smallest number of whole bases that lifts lo to zero or above: for base 60, both -1 and
    // -60 give 1, leaving 59 and 0.
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

}  // namespace

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

Zone Zone::Local() {
  Zone zone;
  zone.kind_ = Kind::kLocal;
  return zone;
}

Zone Zone::Fixed(std::string name, int seconds_east) {
  Zone zone;
  zone.kind_ = Kind::kFixed;
  zone.seconds_east_ = seconds_east;
  if (!name.empty()) {
    static std::mutex mutex;
    static std::unordered_set<std::string> names;  // nodes never move: pointers stay valid
    std::lock_guard lock(mutex);
    // Equal names share one address, which the defaulted Zone comparison relies on: it compares
    // name_ as a pointer, not as text.
    zone.name_ = &*names.insert(std::move(name)).first;
  }
  return zone;
}

std::string Zone::Name() const {
  switch (kind_) {
    case Kind::kUtc: return "UTC";
    case Kind::kLocal: return "Local";
    case Kind::kFixed: return name_ != nullptr ? *name_ : std::string();
  }
  return "";
}

Zone::Offset Zone::Lookup(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUtc: return {"UTC", 0};
    case Kind::kFixed: return {name_ != nullptr ? *name_ : std::string(), seconds_east_};
    case Kind::kLocal: break;
  }
  local_zone::Reading local = local_zone::At(unix_seconds);
  return {std::move(local.abbreviation), local.seconds_east};
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec, Zone::Local());
}

// nanoseconds may be negative or exceed a second: Unix(0, -1) is stored as second -1 with
// 999'999'999 nanoseconds.
Time Time::Unix(int64_t seconds, int64_t nanoseconds, Zone zone) {
  Normalise(seconds, nanoseconds, kNanosPerSecond);
  return Time(seconds + kYearOneToUnix, static_cast<int32_t>(nanoseconds), std::move(zone));
}

Time Time::UnixNano(int64_t nanoseconds, Zone zone) {
  return Unix(FloorDiv(nanoseconds, kNanosPerSecond),
              nanoseconds - FloorDiv(nanoseconds, kNanosPerSecond) * kNanosPerSecond, std::move(zone));
}

Time Time::FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t, Zone zone) {
  return UnixNano(t.time_since_epoch().count(), std::move(zone));
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::ToSysTime() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(UnixNano()));
}

Time Time::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                int64_t nanosecond, const Zone& zone) {
  // Counted from zero so that base 12 wraps correctly: month 13 gives m = 12, which becomes month
  // index 0 of the next year.
  int64_t m = month - 1;
  Normalise(year, m, 12);
  // Smallest unit first, because each carry can push the next larger unit out of its range.
  Normalise(second, nanosecond, kNanosPerSecond);
  Normalise(minute, second, 60);
  Normalise(hour, minute, 60);
  Normalise(day, hour, 24);

  // The day is added to the first of the month, so an excess or non-positive day runs into the
  // neighbouring month by itself.
  const int64_t days = civil_days::FromDate(year, static_cast<int>(m + 1), 1) + (day - 1);
  int64_t unix = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The fields are a reading of the zone's clock: find the offset in force
  // at the instant they describe.
  const int offset = zone.Lookup(unix).seconds_east;
  // The first lookup read the local fields as if they were UTC, so its offset is only an estimate;
  // the second asks at the instant that estimate gives. With offset 0 it would ask about the same
  // second again.
  if (offset != 0) unix -= zone.Lookup(unix - offset).seconds_east;
  return Time(unix + kYearOneToUnix, static_cast<int32_t>(nanosecond), zone);
}

CivilTime Time::Civil() const {
  CivilTime c;
  Zone::Offset offset = zone_.Lookup(Unix());
  // Shifting by the offset lets the rest split the value as if it were UTC.
  const int64_t local = Unix() + offset.seconds_east;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t of_day = local - days * kSecondsPerDay;
  const civil_days::Date ymd = civil_days::ToDate(days);
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(of_day / 3600);
  c.minute = static_cast<int>(of_day % 3600 / 60);
  c.second = static_cast<int>(of_day % 60);
  c.nanosecond = nsec_;
  // Adding 7 keeps days before 1970 non-negative: day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  c.weekday = static_cast<Weekday>((days % 7 + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  c.year_day = static_cast<int>(days - civil_days::FromDate(ymd.year, 1, 1) + 1);
  c.offset_seconds = offset.seconds_east;
  c.zone_abbreviation = std::move(offset.abbreviation);
  return c;
}

Time Time::In(Zone zone) const { return Time(sec_, nsec_, std::move(zone)); }

int64_t Time::Unix() const { return sec_ - kYearOneToUnix; }

int64_t Time::UnixNano() const {
  // Unsigned arithmetic makes an overflow wrap; in signed arithmetic it would be undefined.
  const uint64_t wrapped = static_cast<uint64_t>(Unix()) * static_cast<uint64_t>(kNanosPerSecond) +
                           static_cast<uint64_t>(nsec_);
  return static_cast<int64_t>(wrapped);
}

Time Time::Add(Duration d) const {
  int64_t sec = sec_ + d.count() / kNanosPerSecond;
  // The remainder has the sign of d: -1.5 s splits into -1 s and -500'000'000 ns, and Normalise
  // then borrows a second if needed.
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  Normalise(sec, nsec, kNanosPerSecond);
  return Time(sec, static_cast<int32_t>(nsec), zone_);
}

Duration Time::Sub(const Time& u) const {
  const Int128 diff = (static_cast<Int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (diff > INT64_MAX) return Duration(INT64_MAX);
  if (diff < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(diff));
}

Time Time::AddDate(int64_t years, int64_t months, int64_t days) const {
  // Working on fields keeps the clock reading across offset changes. Date resolves impossible
  // days: 31 January plus one month becomes 3 March, or 2 March in a leap year.
  const CivilTime c = Civil();
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond,
              zone_);
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const Int128 total = static_cast<Int128>(sec_) * kNanosPerSecond + nsec_;
  // With d = 60 s, an instant 125 s after the zero time moves back by 5 s.
  return Add(Duration(-static_cast<int64_t>(total % d.count())));
}

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  const Int128 total = static_cast<Int128>(sec_) * kNanosPerSecond + nsec_;
  const int64_t r = static_cast<int64_t>(total % d.count());
  // r + r < d without overflowing
  if (r < d.count() - r) return Add(Duration(-r));
  // A tie lands here: for d = 60 s and r = 30 s, the instant moves up by 30 s.
  return Add(d - Duration(r));
}

namespace {

std::string FormatFraction(int nanoseconds) {
  if (nanoseconds == 0) return {};
  // Padding to nine digits keeps leading zeros: 5'000'000 becomes ".005000000", then ".005".
  std::string digits = fmt::format(".{:09}", nanoseconds);
  while (digits.back() == '0') digits.pop_back();
  return digits;
}

std::string FormatOffset(int seconds_east) {
  const char sign = seconds_east < 0 ? '-' : '+';
  // Dividing the magnitude keeps the sign out of both fields: -12'600 s is 210 minutes, shown as
  // "-0330". Seconds beyond a whole minute are dropped.
  const int minutes = (seconds_east < 0 ? -seconds_east : seconds_east) / 60;
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

std::string FormatYear(int64_t year) {
  // The sign is written apart so that four digits remain after it: -5 gives "-0005".
  return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
}

}  // namespace

std::string Time::String() const {
  const CivilTime c = Civil();
  const std::string zone =
      c.zone_abbreviation.empty() ? FormatOffset(c.offset_seconds) : c.zone_abbreviation;
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", FormatYear(c.year), c.month, c.day,
                     c.hour, c.minute, c.second, FormatFraction(c.nanosecond),
                     FormatOffset(c.offset_seconds), zone);
}

}  // namespace zentiq
