#include "core/decimal.h"

#include "core/duration.h"

namespace zentiq {

Result<int64_t> ParseSignedDecimal(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("parsing {}: invalid syntax", QuoteText(text));

  // The magnitude is read first as an unsigned number of the same width,
  // digit by digit, and only then checked against the signed range: "300x"
  // overflows before its stray character, "200x" does not.
  const uint64_t unsigned_max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("parsing {}: invalid syntax", QuoteText(text));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (unsigned_max - digit) / 10) return Failf("parsing {}: value out of range", QuoteText(text));
    magnitude = magnitude * 10 + digit;
  }
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (negative ? magnitude > cutoff : magnitude >= cutoff) {
    return Failf("parsing {}: value out of range", QuoteText(text));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace zentiq
