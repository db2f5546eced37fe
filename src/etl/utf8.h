// UTF-8 sequence checks shared by the JSON reader and writer. Internal to
// zentiq_etl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zentiq::utf8 {

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `bytes`,
// or 0 when there is none: overlong forms, surrogates (U+D800 to U+DFFF),
// code points above U+10FFFF, stray continuation bytes and cut-off sequences
// are ill-formed. An empty input gives 0.
inline size_t SequenceLength(std::string_view bytes) {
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
  if (bytes.size() < length || !in(p[1], lo, hi)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!in(p[i], 0x80, 0xBF)) return 0;
  }
  return length;
}

}  // namespace zentiq::utf8
