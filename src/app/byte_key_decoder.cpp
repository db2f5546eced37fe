#include "app/byte_key_decoder.h"

#include <string>

#include "core/utf8.h"

namespace zentiq {
namespace {

// The key named by the final byte of a cursor-key sequence (ESC [ x or ESC O x).
EditKey CursorKey(unsigned char final_byte) {
  switch (final_byte) {
    case 'A': return EditKey::kUp;
    case 'B': return EditKey::kDown;
    case 'C': return EditKey::kRight;
    case 'D': return EditKey::kLeft;
    case 'H': return EditKey::kHome;
    case 'F': return EditKey::kEnd;
    default: return EditKey::kIgnored;
  }
}

}  // namespace

Result<unsigned char> ByteKeyDecoder::ReadByte() {
  if (held_byte_) {
    const unsigned char byte = *held_byte_;
    held_byte_.reset();
    return byte;
  }
  unsigned char byte = 0;
  if (read_byte_(byte)) return byte;
  return Fail(EndOfInputError());
}

Result<KeyPress> ByteKeyDecoder::Next() {
  auto first = ReadByte();
  if (!first) return Fail(first.error());
  const unsigned char c = *first;

  if (c >= 0x80) {
    std::string sequence(1, static_cast<char>(c));
    const size_t length = utf8::ViableLength(sequence);
    while (length > 0 && sequence.size() < length) {
      auto next = ReadByte();
      if (!next) return Fail(next.error());
      sequence += static_cast<char>(*next);
      if (utf8::ViableLength(sequence) == 0) {
        held_byte_ = *next;
        return KeyPress{EditKey::kText, utf8::kReplacement};
      }
    }
    size_t pos = 0;
    return KeyPress{EditKey::kText, utf8::Decode(sequence, pos)};
  }
  if (c >= 0x20 && c != 0x7F) return KeyPress{EditKey::kText, c};
  if (c != 0x1B) return ControlKey(c);

  // After ESC: '[' opens a CSI sequence (parameter and intermediate bytes
  // 0x20 to 0x3F, then a final byte 0x40 to 0x7E), 'O' an SS3 sequence (one
  // final byte). Anything else ends the lone ESC (Alt+key types the key).
  auto introducer = ReadByte();
  if (!introducer) return Fail(introducer.error());
  if (*introducer != '[' && *introducer != 'O') {
    held_byte_ = *introducer;
    return KeyPress{EditKey::kIgnored};
  }
  const bool csi = *introducer == '[';
  std::string parameters;
  for (;;) {
    auto next = ReadByte();
    if (!next) return Fail(next.error());
    const unsigned char b = *next;
    if (b >= 0x40 && b <= 0x7E) {
      if (b != '~' || !csi) return KeyPress{CursorKey(b)};
      if (parameters == "1" || parameters == "7") return KeyPress{EditKey::kHome};
      if (parameters == "4" || parameters == "8") return KeyPress{EditKey::kEnd};
      if (parameters == "3") return KeyPress{EditKey::kDelete};
      return KeyPress{EditKey::kIgnored};
    }
    if (!csi || b < 0x20 || b > 0x3F) {
      held_byte_ = b;
      return KeyPress{EditKey::kIgnored};
    }
    if (parameters.size() < 16) parameters += static_cast<char>(b);
  }
}

}  // namespace zentiq
