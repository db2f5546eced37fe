// RFC 3339 timestamps as the JSON form of plain Time fields (the bookkeeping
// times of stored records): "2006-01-02T15:04:05.999999999Z07:00".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace zentiq {

// Parses YYYY-MM-DDThh:mm:ss, an optional point with one or more digits of
// fraction (digits past the ninth are ignored), then Z or an offset +hh:mm /
// -hh:mm. Fields must have exactly their width and be in range (the day
// against the month's length, hours 00 to 23, minutes and seconds 00 to 59,
// offset hours 00 to 23). Z gives a UTC time, an offset a fixed zone of that
// offset. Errors name the text:
//   parsing time "<text>": not in the form YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm)
//   parsing time "<text>": month out of range   (also day, hour, minute,
//                                                second, time zone offset)
Result<Time> ParseRfc3339(std::string_view text);

// Appends the time in its own zone with as many fraction digits as needed
// (none when the fraction is zero) and Z for a zero offset, else +hh:mm or
// -hh:mm (seconds of an offset are dropped). Texts that could not be read
// back are refused, and nothing is appended then:
//   year outside of range [0,9999]
//   timezone hour outside of range [0,23]
Status AppendRfc3339(const Time& time, std::string& out);

}  // namespace zentiq
