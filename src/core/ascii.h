// Letter case of ASCII text, for names and keywords that are ASCII by
// definition. Other bytes, UTF-8 sequences included, are left alone.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zentiq {

inline char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiToLower(c);
  return lower;
}

// True when `text` equals `lower` (which is in lower case) once `text`'s
// ASCII capitals are lowered.
inline bool EqualsIgnoringAsciiCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (AsciiToLower(text[i]) != lower[i]) return false;
  }
  return true;
}

// True when `a` and `b` are equal once the ASCII capitals of both are
// lowered.
inline bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

}  // namespace zentiq
