// Turns the key events of a Windows console (the KEY_EVENT_RECORDs that
// ReadConsoleInputW gives for a console input without processed input,
// line input and echo) into the line editor's keys. Pure logic, so that it
// is built and tested on every system; console_windows.cpp only copies the
// records' fields into ConsoleKeyEvent.
//
// Rules:
//   - Key-up events are skipped, but for the release of Alt that ends an
//     Alt+numpad entry: it carries the character composed.
//   - Cursor keys are read from the virtual-key code (they carry no
//     character): Left, Right, Up, Down, Home, End, Delete.
//   - Characters are UTF-16 code units: a high surrogate waits for the low
//     one that follows it and the pair is one character; a surrogate
//     without its partner is U+FFFD (and the unit after a lone high one is
//     read as itself).
//   - Control characters are those of ControlKey (Ctrl+C interrupt, Ctrl+D
//     end of transmission, BS and DEL backspace, CR and LF Enter, ...); Ctrl+Z,
//     the end-of-file key of Windows consoles, is an end of transmission too.
//   - A key held down reports its repeat count: the key counts that often,
//     at most kMostRepeats times.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "app/line_keys.h"

namespace zentiq {

// The fields of a KEY_EVENT_RECORD that the decoder reads.
struct ConsoleKeyEvent {
  bool key_down = true;
  uint16_t repeat_count = 1;
  uint16_t virtual_key = 0;  // VK_*
  char16_t unit = 0;         // uChar.UnicodeChar; 0 for keys without a character
};

class ConsoleKeyDecoder {
 public:
  static constexpr uint16_t kMostRepeats = 256;

  // Appends to `keys` the keys that `event` completes (none for a key-up,
  // a modifier key or a high surrogate).
  void Decode(const ConsoleKeyEvent& event, std::vector<KeyPress>& keys);

 private:
  void DecodeUnit(char16_t unit, std::vector<KeyPress>& keys);

  char16_t high_surrogate_ = 0;  // waiting for its low surrogate
};

}  // namespace zentiq
