// The decimal converter of version numbers and schedule fields: an
// optionally signed run of decimal digits read into a signed integer of a
// given width.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace zentiq {

// Reads `text` as an optional '+' or '-' followed by one or more decimal
// digits, for a value that fits a signed integer of `bits` bits (1 to 64).
// The digits are read as an unsigned number of that width first, so a run
// that outgrows even that is out of range before any later character is
// looked at. Errors, with the whole text quoted as QuoteText does:
//   parsing "<text>": invalid syntax      empty, a sign alone, or a character
//                                         other than a digit after the sign
//   parsing "<text>": value out of range  outside the signed range
Result<int64_t> ParseSignedDecimal(std::string_view text, int bits);

}  // namespace zentiq
