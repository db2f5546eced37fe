// Calendar arithmetic of the whole program: conversions between dates of the
// proleptic Gregorian calendar and days counted from 1970-01-01, for any
// year, and the clock reading of a Time in its own zone that the timestamp
// writers and parsers share.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "core/fixed_digits.h"
#include "core/time.h"

namespace zentiq::civil_days {

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar; month 1 to 12, day 1 to 31.
constexpr int64_t FromDate(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

// The calendar date of a day counted from 1970-01-01.
struct Date {
  int64_t year;
  int month;
  int day;
};
constexpr Date ToDate(int64_t days) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t day_of_era = days - era * 146'097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

// What a time's clock reads in its own zone: Time::Civil() without the
// weekday, day of the year and zone name, which the writers do not need.
struct Reading {
  int64_t year;
  int month, day, hour, minute, second, nanosecond;
  int offset_seconds;
};
inline Reading Read(const Time& time) {
  const int offset = time.GetZone().IsUtc() ? 0 : time.GetZone().Lookup(time.Unix()).seconds_east;
  const int64_t local = time.Unix() + offset;
  const int64_t days = (local >= 0 ? local : local - 86'399) / 86'400;
  const int64_t of_day = local - days * 86'400;
  const Date date = ToDate(days);
  return {date.year,
          date.month,
          date.day,
          static_cast<int>(of_day / 3'600),
          static_cast<int>(of_day % 3'600 / 60),
          static_cast<int>(of_day % 60),
          time.Nanosecond(),
          offset};
}

// Appends "YYYY-MM-DDTHH:MM:SS" of `c` (the year as fixed_digits::AppendYear
// writes it), the part that the RFC 3339 and RNP forms share.
inline void AppendDateAndClock(std::string& out, const Reading& c) {
  fixed_digits::AppendYear(out, c.year);
  out.push_back('-');
  fixed_digits::Append(out, c.month, 2);
  out.push_back('-');
  fixed_digits::Append(out, c.day, 2);
  out.push_back('T');
  fixed_digits::Append(out, c.hour, 2);
  out.push_back(':');
  fixed_digits::Append(out, c.minute, 2);
  out.push_back(':');
  fixed_digits::Append(out, c.second, 2);
}

// The instant whose clock reads the given fields at `offset_seconds` east of
// UTC, in `zone`. The fields must be in range (no normalisation).
inline Time ToTime(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                   int offset_seconds = 0, Zone zone = Zone::Utc()) {
  const int64_t unix_seconds = FromDate(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
  return Time::Unix(unix_seconds - offset_seconds, nanosecond, std::move(zone));
}

}  // namespace zentiq::civil_days
