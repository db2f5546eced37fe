/*
 * Sorts console key events into editor keys. Decode looks up a key without a character by its
 * virtual-key code and hands a character to DecodeUnit, which joins surrogate pairs and passes
 * other units to CharacterKey. The only state kept between calls is high_surrogate_, so one
 * decoder must see the events in the order they came.
 */
#include "app/console_key_decoder.h"

#include <algorithm>

#include "core/utf8.h"

namespace zentiq {
namespace {

// Virtual-key codes (winuser.h), spelled out so that this file builds on
// every system.
constexpr uint16_t kVkMenu = 0x12;  // Alt
constexpr uint16_t kVkEnd = 0x23;
constexpr uint16_t kVkHome = 0x24;
constexpr uint16_t kVkLeft = 0x25;
constexpr uint16_t kVkUp = 0x26;
constexpr uint16_t kVkRight = 0x27;
constexpr uint16_t kVkDown = 0x28;
constexpr uint16_t kVkDelete = 0x2E;

constexpr char16_t kCtrlZ = 0x1A;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

EditKey CursorKey(uint16_t virtual_key) {
  switch (virtual_key) {
    case kVkLeft: return EditKey::kLeft;
    case kVkRight: return EditKey::kRight;
    case kVkUp: return EditKey::kUp;
    case kVkDown: return EditKey::kDown;
    case kVkHome: return EditKey::kHome;
    case kVkEnd: return EditKey::kEnd;
    case kVkDelete: return EditKey::kDelete;
    default: return EditKey::kIgnored;
  }
}

KeyPress CharacterKey(char32_t c) {
  // Tested ahead of ControlKey, which gives kIgnored for 0x1A.
  if (c == kCtrlZ) return {EditKey::kEndOfTransmission};
  if (c < 0x20 || c == 0x7F) return ControlKey(static_cast<unsigned char>(c));
  return {EditKey::kText, c};
}

}  // namespace

void ConsoleKeyDecoder::DecodeUnit(char16_t unit, std::vector<KeyPress>& keys) {
  // The waiting half is cleared whatever follows, so it is used once only.
  if (high_surrogate_ != 0) {
    const char16_t high = high_surrogate_;
    high_surrogate_ = 0;
    if (IsLowSurrogate(unit)) {
      // Example: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      keys.push_back({EditKey::kText, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(unit) - 0xDC00)});
      return;
    }
    keys.push_back({EditKey::kText, utf8::kReplacement});
  }
  if (IsHighSurrogate(unit)) {
    high_surrogate_ = unit;
  } else if (IsLowSurrogate(unit)) {
    keys.push_back({EditKey::kText, utf8::kReplacement});
  } else {
    keys.push_back(CharacterKey(unit));
  }
}

void ConsoleKeyDecoder::Decode(const ConsoleKeyEvent& event, std::vector<KeyPress>& keys) {
  if (!event.key_down) {
    // Alt+numpad: the character comes with the release of Alt.
    if (event.virtual_key == kVkMenu && event.unit != 0) DecodeUnit(event.unit, keys);
    return;
  }
  // A repeat count of 0 still counts as one press.
  const int repeats = std::clamp<int>(event.repeat_count, 1, kMostRepeats);
  for (int i = 0; i < repeats; ++i) {
    if (event.unit == 0) {
      // Shift, Ctrl and the like carry no character and are no key of their own.
      const EditKey key = CursorKey(event.virtual_key);
      if (key == EditKey::kIgnored) continue;
      // A cursor key cannot complete a pair, so the waiting half becomes U+FFFD ahead of it. A
      // modifier key was skipped above and leaves the half waiting.
      if (high_surrogate_ != 0) {
        high_surrogate_ = 0;
        keys.push_back({EditKey::kText, utf8::kReplacement});
      }
      keys.push_back({key});
    } else {
      DecodeUnit(event.unit, keys);
    }
  }
}

}  // namespace zentiq
