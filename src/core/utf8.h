// UTF-8 decoding and encoding. Invalid bytes decode as U+FFFD, one byte at
// a time, so every byte string has a reading.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zentiq::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length (1 to 4) of the sequence that `bytes` begins when every byte
// present can belong to a well-formed sequence, whether or not the sequence
// is complete yet; 0 when some byte cannot (see SequenceLength). Lets a
// reader that receives bytes one at a time tell a sequence still to be
// finished from one that a byte has broken off.
inline size_t ViableLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  auto in = [](uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; };
  size_t length = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in(b0, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() >= 2 && !in(p[1], lo, hi)) return 0;
  for (size_t i = 2; i < length && i < bytes.size(); ++i) {
    if (!in(p[i], 0x80, 0xBF)) return 0;
  }
  return length;
}

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `bytes`,
// or 0 when there is none: overlong forms, surrogates (U+D800 to U+DFFF),
// code points above U+10FFFF, stray continuation bytes and cut-off sequences
// are ill-formed. An empty input gives 0.
inline size_t SequenceLength(std::string_view bytes) {
  const size_t length = ViableLength(bytes);
  return bytes.size() >= length ? length : 0;
}

// Decodes the code point at `pos` and advances `pos` past it; an ill-formed
// sequence (see SequenceLength) yields kReplacement and advances by one byte.
inline char32_t Decode(std::string_view s, size_t& pos) {
  const size_t length = SequenceLength(s.substr(pos));
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  char32_t cp;
  switch (length) {
    case 1: cp = byte(0); break;
    case 2: cp = (char32_t{byte(0) & 0x1Fu} << 6) | (byte(1) & 0x3Fu); break;
    case 3: cp = (char32_t{byte(0) & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) | (byte(2) & 0x3Fu); break;
    case 4:
      cp = (char32_t{byte(0) & 0x07u} << 18) | (char32_t{byte(1) & 0x3Fu} << 12) | (char32_t{byte(2) & 0x3Fu} << 6) |
           (byte(3) & 0x3Fu);
      break;
    default:
      ++pos;
      return kReplacement;
  }
  pos += length;
  return cp;
}

inline void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline std::string Encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) Append(out, cp);
  return out;
}

// Number of code points, counting each invalid byte as one.
inline size_t Length(std::string_view s) {
  size_t count = 0;
  for (size_t pos = 0; pos < s.size(); ++count) Decode(s, pos);
  return count;
}

}  // namespace zentiq::utf8
