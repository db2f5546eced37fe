// The keys of the console line editor (app/line_reader.h), as the console
// layer delivers them: whatever a system's console reports (bytes of a
// terminal in raw mode, console input records on Windows) is turned into
// these before the editor sees it.
//
// Thread safety: plain values and a pure function.
#pragma once

namespace zentiq {

enum class EditKey {
  kText,  // KeyPress::text is the character typed
  kEnter,
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kUp,
  kDown,
  kCutToStart,
  kCutToEnd,
  kCutWord,
  kInterrupt,          // Ctrl+C
  kEndOfTransmission,  // Ctrl+D: the end of input on an empty line
  kIgnored,
};

struct KeyPress {
  EditKey key = EditKey::kIgnored;
  char32_t text = 0;  // the character of kText; the CR or LF of kEnter

  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// The key a control character (below 0x20) or DEL stands for, as both
// systems' consoles deliver them: CR and LF Enter, BS and DEL Backspace,
// Ctrl+A/E/B/F Home/End/Left/Right, Ctrl+P/N Up/Down, Ctrl+U/K/W cut, Ctrl+C
// interrupt, Ctrl+D end of transmission. Other control characters (Esc
// among them) are kIgnored; so is any other byte.
KeyPress ControlKey(unsigned char c);

}  // namespace zentiq
