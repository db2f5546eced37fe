// Turns the bytes that a terminal in raw mode sends into the line editor's
// keys: UTF-8 text, control characters (ControlKey) and the VT100 escape
// sequences of the cursor keys (ESC [ A..D, H, F; ESC O A..D, H, F;
// ESC [ 1~ 7~ Home, 4~ 8~ End, 3~ Delete). Unbound sequences are
// kIgnored. A UTF-8 or escape sequence ends at the first byte that cannot
// belong to it, and that byte counts as a key of its own: a lone Esc never
// swallows the key after it, and a broken UTF-8 sequence is read as U+FFFD.
//
// Thread safety: one thread at a time. Blocking: as the byte source.
#pragma once

#include <functional>
#include <optional>

#include "app/line_keys.h"
#include "core/error.h"

namespace zentiq {

class ByteKeyDecoder {
 public:
  // Gives the next byte: true with it, false at the end of input or when
  // reading fails.
  using ByteSource = std::function<bool(unsigned char& byte)>;

  explicit ByteKeyDecoder(ByteSource read_byte) : read_byte_(std::move(read_byte)) {}

  // The next key; EndOfInputError() when the source ends, also inside a
  // sequence.
  Result<KeyPress> Next();

 private:
  Result<unsigned char> ReadByte();

  ByteSource read_byte_;
  std::optional<unsigned char> held_byte_;  // ended a sequence without belonging to it
};

}  // namespace zentiq
