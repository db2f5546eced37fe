// Calendar arithmetic for the timestamp parsers. Internal to zentiq_etl.
#pragma once

#include <cstdint>

#include <string>

#include "core/civil_days.h"
#include "core/time.h"
#include "etl/fixed_digits.h"

namespace zentiq::civil_days {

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
