// Fixed-width decimal fields of timestamp texts.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zentiq::fixed_digits {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads text[at, at + width) as a decimal number; false unless all are digits.
inline bool Read(std::string_view text, size_t at, size_t width, int& value) {
  if (at + width > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (!IsDigit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
  }
  value = v;
  return true;
}

// Appends `value` (>= 0) zero-padded to at least `width` digits.
inline void Append(std::string& out, uint64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// A year the way fixed-layout formatting writes it: at least four digits,
// with a leading minus sign before the padded digits of a negative year.
inline void AppendYear(std::string& out, int64_t year) {
  if (year < 0) {
    out.push_back('-');
    Append(out, static_cast<uint64_t>(-(year + 1)) + 1, 4);
  } else {
    Append(out, static_cast<uint64_t>(year), 4);
  }
}

}  // namespace zentiq::fixed_digits
