// The two searches that read a cron pattern, done by hand instead of by a
// regular-expression engine: std::regex recurses once per character of a
// digit run and overflows the stack on long runs (about 60,000 digits),
// which kills the process. These run in linear time and constant stack
// space on any input, and give exactly the leftmost-first matches (greedy
// digit runs) of the expressions they stand for.
//
// Thread safety: pure functions. The views point into `text`.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zentiq {

// The seven captures of the unanchored search for
//   (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*)
// (each an ASCII digit run or "*"), or nullopt when nothing matches.
std::optional<std::array<std::string_view, 7>> SearchCronFields(std::string_view text);

// Captures 2, 4, 6 and 8 (the digit runs of hours, minutes, seconds and
// milliseconds) of the unanchored search for
//   @every ((\d+)h)?((\d+)m)?((\d+)s)?((\d+)MS)?
// an absent part as an empty view, or nullopt when the text holds no
// "@every ".
std::optional<std::array<std::string_view, 4>> SearchEveryParts(std::string_view text);

}  // namespace zentiq
