// The pieces of the JSON writer that every published batch goes through.
// Output is compact (no white space) and byte-for-byte stable.
//
// Thread safety: pure functions; each call appends to the caller's string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

// Appends `text` as a JSON string. Besides '"', '\\' and the control
// characters (\b \f \n \r \t, else \u00XX), the characters <, > and & and the
// separators U+2028 and U+2029 are written as \u003c, \u003e, \u0026,
// \u2028 and \u2029, so the output can be embedded in HTML. Each byte that
// does not start a well-formed UTF-8 sequence becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the shortest decimal text that reads back as the same double: plain
// notation, or exponent notation ("1e-7", "1e+21") when the magnitude is
// below 1e-6 or at least 1e21. Negative zero is "-0". NaN and the infinities
// have no JSON form and are refused without appending anything:
//   unsupported value: NaN   (also +Inf, -Inf)
Status AppendJsonFloat(std::string& out, double value);

void AppendJsonInt(std::string& out, int64_t value);
void AppendJsonUint(std::string& out, uint64_t value);
inline void AppendJsonBool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace zentiq
