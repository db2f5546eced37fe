// Signed 64-bit nanosecond durations and their text form ("1h0m0s",
// "100ms", "1m30s", "-1.5µs").
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute{60'000'000'000};
inline constexpr Duration kHour{3'600'000'000'000};

// Parses an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit: "ns", "us" (or "µs"), "ms", "s", "m", "h".
// "0" needs no unit. Errors:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<Duration> ParseDuration(std::string_view text);

// Hours, minutes and seconds with the fraction it needs ("1h0m0s",
// "1m30.5s"); below one second the largest fitting unit ("100ms", "1.5µs",
// "12ns"); zero is "0s".
std::string FormatDuration(Duration d);

// A text in double quotes with Go-style escapes, as used in error messages,
// so that no control character or stray byte reaches a terminal: \a \b \f
// \n \r \t \v \\ \" where they exist, "\x07" for other ASCII controls and
// for each byte outside well-formed UTF-8 ("\xff"), "\u0085" (or the
// eight-digit "\U0010ffff") for code points that do not print
// (unicode::IsPrintable).
std::string QuoteText(std::string_view text);

}  // namespace zentiq
