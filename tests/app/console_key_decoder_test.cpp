/*
 * Feeds sequences of Windows console key events to a ConsoleKeyDecoder and compares the editor
 * keys that it appends to a list. The events are plain values built by small helpers, so no
 * console is needed. Decoding depends on the order of events, because a character may arrive as
 * two UTF-16 units in separate events. For that reason each case runs its whole sequence through
 * one decoder of its own.
 */
#include "app/console_key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentiq {
namespace {

// Virtual-key codes as a Windows console reports them.
constexpr uint16_t kShift = 0x10, kControl = 0x11, kAlt = 0x12, kEnd = 0x23, kHome = 0x24, kLeft = 0x25,
                   kUp = 0x26, kRight = 0x27, kDown = 0x28, kDelete = 0x2E, kBack = 0x08, kReturn = 0x0D;

// A unit of 0 stands for a key that produces no character, such as a cursor key or a modifier.
ConsoleKeyEvent Down(uint16_t virtual_key, char16_t unit = 0, uint16_t repeats = 1) {
  return {.key_down = true, .repeat_count = repeats, .virtual_key = virtual_key, .unit = unit};
}
ConsoleKeyEvent Up(uint16_t virtual_key, char16_t unit = 0) {
  return {.key_down = false, .repeat_count = 1, .virtual_key = virtual_key, .unit = unit};
}
// A character key as a console reports it: pressed and released.
std::vector<ConsoleKeyEvent> Typed(char16_t unit, uint16_t virtual_key = 0) {
  // The release carries the same unit as the press, so a decoder that did not skip releases would
  // report the character twice.
  return {Down(virtual_key, unit), Up(virtual_key, unit)};
}

KeyPress Text(char32_t c) { return {EditKey::kText, c}; }
KeyPress Key(EditKey key) { return {key}; }

// Turns keys into numbers for failure messages, which keeps control characters out of the log: the
// letter y appears as its key number, a colon and 121.
std::string Describe(const std::vector<KeyPress>& keys) {
  std::string text;
  for (const KeyPress& key : keys) text += std::to_string(int(key.key)) + ":" + std::to_string(uint32_t(key.text)) + " ";
  return text;
}

TEST(ConsoleKeyDecoderTest, EventsBecomeTheEditorsKeys) {
  struct Case {
    const char* name;
    std::vector<ConsoleKeyEvent> events;
    std::vector<KeyPress> keys;
  };
  // The pair D83D DE00 makes 0x10000 + 0x3D×0x400 + 0x200 = U+1F600, and the release between the
  // halves must not break it. A high surrogate left alone becomes U+FFFD only when the next key
  // shows that no low half follows, so it comes out ahead of that key. Esc yields a kIgnored key,
  // while a function key yields none. Alt's release is the exception among releases: it counts
  // when it carries a character.
  const std::vector<Case> cases = {
      {"a letter, its release skipped", Typed(u'y', 'Y'), {Text(U'y')}},
      {"Shift+letter: the modifier is no key",
       {Down(kShift), Down('Y', u'Y'), Up('Y', u'Y'), Up(kShift)},
       {Text(U'Y')}},
      {"a character beyond ASCII", Typed(u'\u00e9'), {Text(U'\u00e9')}},
      {"a surrogate pair is one character",
       {Down(0, 0xD83D), Up(0, 0xD83D), Down(0, 0xDE00), Up(0, 0xDE00)},
       {Text(U'\U0001F600')}},
      {"a lone high surrogate, then a letter", {Down(0, 0xD83D), Down('A', u'a')}, {Text(0xFFFD), Text(U'a')}},
      {"a lone low surrogate", {Down(0, 0xDE00)}, {Text(0xFFFD)}},
      {"a lone high surrogate before a cursor key", {Down(0, 0xD83D), Down(kLeft)}, {Text(0xFFFD), Key(EditKey::kLeft)}},
      {"Enter", Typed(u'\r', kReturn), {{EditKey::kEnter, U'\r'}}},
      {"Ctrl+Enter gives LF", Typed(u'\n', kReturn), {{EditKey::kEnter, U'\n'}}},
      {"Backspace", Typed(u'\b', kBack), {Key(EditKey::kBackspace)}},
      {"Ctrl+Backspace gives DEL", Typed(0x7F, kBack), {Key(EditKey::kBackspace)}},
      {"Ctrl+C with processed input off",
       {Down(kControl), Down('C', 0x03), Up('C', 0x03), Up(kControl)},
       {Key(EditKey::kInterrupt)}},
      {"Ctrl+D", {Down(kControl), Down('D', 0x04)}, {Key(EditKey::kEndOfTransmission)}},
      {"Ctrl+Z, the Windows end-of-file key", {Down(kControl), Down('Z', 0x1A)}, {Key(EditKey::kEndOfTransmission)}},
      {"Ctrl+U and Ctrl+W", {Down('U', 0x15), Down('W', 0x17)}, {Key(EditKey::kCutToStart), Key(EditKey::kCutWord)}},
      {"Esc is ignored", Typed(0x1B, 0x1B), {Key(EditKey::kIgnored)}},
      {"the cursor keys by their codes",
       {Down(kLeft), Down(kRight), Down(kUp), Down(kDown), Down(kHome), Down(kEnd), Down(kDelete)},
       {Key(EditKey::kLeft), Key(EditKey::kRight), Key(EditKey::kUp), Key(EditKey::kDown), Key(EditKey::kHome),
        Key(EditKey::kEnd), Key(EditKey::kDelete)}},
      {"a function key is nothing", {Down(0x70), Up(0x70)}, {}},
      {"a held key repeats", {Down('X', u'x', 3)}, {Text(U'x'), Text(U'x'), Text(U'x')}},
      {"a repeat count of 0 counts once", {Down(kLeft, 0, 0)}, {Key(EditKey::kLeft)}},
      {"Alt+numpad: the character comes with the release of Alt",
       {Down(kAlt), Down(0x61), Up(0x61), Down(0x62), Up(0x62), Up(kAlt, u'\u00e9')},
       {Text(U'\u00e9')}},
  };
  for (const Case& c : cases) {
    // A new decoder for each case, since an unfinished surrogate would otherwise carry over into
    // the next one.
    ConsoleKeyDecoder decoder;
    std::vector<KeyPress> keys;
    for (const ConsoleKeyEvent& event : c.events) decoder.Decode(event, keys);
    EXPECT_EQ(keys, c.keys) << c.name << ": " << Describe(keys);
  }
}

TEST(ConsoleKeyDecoderTest, RepeatsAreBounded) {
  ConsoleKeyDecoder decoder;
  std::vector<KeyPress> keys;
  // 65535 is the largest count a 16-bit field can hold; a single event must still add no more than
  // kMostRepeats keys.
  decoder.Decode(Down('X', u'x', 65535), keys);
  EXPECT_EQ(keys.size(), ConsoleKeyDecoder::kMostRepeats);
}

}  // namespace
}  // namespace zentiq
