/*
 * Converts between timestamp text and Time values. Parsing checks the shape first, where any
 * mismatch gives one general form error, and then the ranges from month to offset, so the first
 * bad field decides the message. Writing checks year and offset before it appends, so a refused
 * time leaves the output as it was.
 */
#include "etl/record/rfc3339.h"

#include "core/duration.h"
#include "core/civil_days.h"
#include "core/fixed_digits.h"

namespace zentiq {
namespace {

std::unexpected<Error> ParseError(std::string_view text, std::string_view reason) {
  return Failf("parsing time {}: {}", QuoteText(text), reason);
}

}  // namespace

Result<Time> ParseRfc3339(std::string_view text) {
  using fixed_digits::IsDigit;
  using fixed_digits::Read;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must come first: it makes the fixed positions, and text[19] below, exist. The
  // shortest accepted text is 19 clock characters plus Z.
  bool well_formed = text.size() >= 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
                     text[13] == ':' && text[16] == ':' && Read(text, 0, 4, year) &&
                     Read(text, 5, 2, month) && Read(text, 8, 2, day) && Read(text, 11, 2, hour) &&
                     Read(text, 14, 2, minute) && Read(text, 17, 2, second);
  size_t at = 19;
  int nanosecond = 0;
  if (well_formed && text[at] == '.') {
    const size_t first = ++at;
    // Each digit is worth a tenth of the one before it: ".25" adds 200000000 and 50000000. After
    // nine digits the scale is 0, so further digits add nothing.
    int scale = 100'000'000;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      nanosecond += (text[at] - '0') * scale;
      scale /= 10;
    }
    well_formed = at > first;
  }
  int offset_seconds = 0;
  bool utc = false;
  int offset_hour = 0, offset_minute = 0;
  if (well_formed) {
    const std::string_view zone = text.substr(at);
    if (zone == "Z") {
      utc = true;
    } else {
      well_formed = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
                    Read(zone, 1, 2, offset_hour) && Read(zone, 4, 2, offset_minute);
      // The sign covers hours and minutes together: -05:30 gives -(5 * 60 + 30) * 60 = -19800.
      offset_seconds = (offset_hour * 60 + offset_minute) * 60 * (zone[0] == '-' ? -1 : 1);
    }
  }
  if (!well_formed) {
    return ParseError(text, "not in the form YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm)");
  }
  // The month goes first because DaysInMonth needs a valid one.
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return ParseError(text, "day out of range");
  if (hour > 23) return ParseError(text, "hour out of range");
  if (minute > 59) return ParseError(text, "minute out of range");
  if (second > 59) return ParseError(text, "second out of range");
  if (offset_hour > 23 || offset_minute > 59) return ParseError(text, "time zone offset out of range");
  return civil_days::ToTime(year, month, day, hour, minute, second, nanosecond, offset_seconds,
                            utc ? Zone::Utc() : Zone::Fixed("", offset_seconds));
}

Status AppendRfc3339(const Time& time, std::string& out) {
  const civil_days::Reading c = civil_days::Read(time);
  if (c.year < 0 || c.year > 9999) return Fail("year outside of range [0,9999]");
  const int offset_minutes = c.offset_seconds / 60;  // toward zero: seconds are dropped
  const int abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  if (abs_minutes / 60 > 23) return Fail("timezone hour outside of range [0,23]");

  civil_days::AppendDateAndClock(out, c);
  if (c.nanosecond != 0) {
    int digits = 9;
    int fraction = c.nanosecond;
    // Drops trailing zeros while `digits` keeps the width: 50000000 ends as 5 with 2 digits,
    // written ".05". A zero fraction would loop forever, hence the test above.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    out.push_back('.');
    fixed_digits::Append(out, static_cast<uint64_t>(fraction), digits);
  }
  if (c.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    out.push_back(c.offset_seconds < 0 ? '-' : '+');
    fixed_digits::Append(out, abs_minutes / 60, 2);
    out.push_back(':');
    fixed_digits::Append(out, abs_minutes % 60, 2);
  }
  return {};
}

}  // namespace zentiq
