/*
 * Appends JSON strings and numbers to a buffer that the caller owns, leaving commas and nesting to
 * the caller. Strings are copied in runs, broken only where a byte needs an escape or is not valid
 * UTF-8. Numbers go through std::to_chars, which ignores the locale, and a float's digits are then
 * laid out again in plain or exponent form. Only the float writer can fail, and it does so before
 * appending anything.
 */
#include "etl/record/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace zentiq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that are written as they are.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  // Control characters below 0x20 stay false and are escaped; 0x7F counts as plain.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}();

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char escape[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                          kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t plain_from = 0;  // start of the run of bytes not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && kPlainAscii[c]) {
      ++i;
      continue;
    }
    size_t length = 1;
    if (c >= 0x80) {
      length = utf8::SequenceLength(text.substr(i));
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the mask drops the last bit, so one
      // comparison matches both. They are valid JSON but ended lines in older JavaScript. Testing
      // the length first keeps the two reads inside the text.
      const bool separator = length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
      if (length != 0 && !separator) {
        i += length;
        continue;
      }
    }
    // Copies the pending run before the escape, which keeps the output in input order.
    out.append(text.data() + plain_from, i - plain_from);
    if (c >= 0x80) {
      if (length == 0) {
        AppendUnicodeEscape(out, 0xFFFD);
        // Steps over one byte only, so decoding resumes at the next byte and each rejected byte
        // gets its own replacement character.
        length = 1;
      } else {
        AppendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      }
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c); break;  // other controls, <, >, &
      }
    }
    i += length;
    plain_from = i;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out.push_back('"');
}

Status AppendJsonFloat(std::string& out, double value) {
  if (std::isnan(value)) return Fail("unsupported value: NaN");
  if (std::isinf(value)) return Fail(value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  // The shortest digits that read back to the same value, with their
  // decimal exponent: -d.ddde+XX.
  char buffer[32];
  // 32 bytes are enough: the longest result has a sign, 17 digits, a point and a four-character
  // exponent such as e-308 after the 'e'.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(end - buffer));
  size_t e = 1;
  while (text[e] != 'e') ++e;
  const bool negative = text[0] == '-';
  std::string_view mantissa = text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exponent = 0;
  // std::from_chars accepts a minus but not a plus, so a plus is skipped.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form by the first test and comes out as 0, or -0 when its
  // sign bit is set.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(text.substr(0, e + 2));  // mantissa, 'e' and the sign
    // At least one exponent digit: 1e-07 -> 1e-7.
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return {};
  }
  // Plain notation with the same digits: 1.2345e+02 -> 123.45, 1e-06 -> 0.000001.
  char digits[20];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (negative) out.push_back('-');
  // For 0.05 the digits are "5" and the exponent -2, so point is -1 and one zero follows "0.".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<size_t>(point) >= count) {
    out.append(digits, count);
    // Pads whole numbers whose trailing zeros the shortest form dropped: 1500 has digits "15" and
    // point 4, so two zeros are added.
    out.append(static_cast<size_t>(point) - count, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, count - static_cast<size_t>(point));
  }
  return {};
}

void AppendJsonInt(std::string& out, int64_t value) {
  char buffer[24];
  // The error is not checked because 64-bit integers need at most 20 characters, sign included.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void AppendJsonUint(std::string& out, uint64_t value) {
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace zentiq
