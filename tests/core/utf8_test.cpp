#include "core/utf8.h"

#include <gtest/gtest.h>

namespace zentiq {
namespace {

// Every code point of `s`, each invalid byte as U+FFFD.
std::u32string DecodeAll(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) out += utf8::Decode(s, pos);
  return out;
}

TEST(Utf8, DecodesWellFormedSequencesAndReplacesEachIllFormedByte) {
  struct Case {
    std::string_view bytes;
    std::u32string code_points;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", U"a\u00E9\u2028\U0001F600"},
      {"\xC0\x80", U"\uFFFD\uFFFD"},              // overlong NUL
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},    // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x80", U"\uFFFD\uFFFD"},              // cut off
      {"\x80z", U"\uFFFDz"},                      // stray continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAll(c.bytes), c.code_points);
    EXPECT_EQ(utf8::Length(c.bytes), c.code_points.size());
  }
  EXPECT_EQ(utf8::Encode(U"a\u00E9\u2028\U0001F600"), "a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80");
}

// What a reader that gets one byte at a time needs: whether the bytes so far
// can still become a well-formed sequence, and how long it will be.
TEST(Utf8, ViableLengthTellsUnfinishedFromBrokenSequences) {
  struct Case {
    std::string_view bytes;
    size_t viable;
    size_t complete;  // SequenceLength
  };
  const Case cases[] = {
      {"a", 1, 1},
      {"\xE2", 3, 0},            // unfinished
      {"\xE2\x82", 3, 0},        // unfinished
      {"\xE2\x82\xAC", 3, 3},
      {"\xE2\x82" "a", 0, 0},     // broken by an ASCII byte
      {"\xE0\x9F", 0, 0},        // would be overlong
      {"\xED\xA0", 0, 0},        // would be a surrogate
      {"\xF4\x90", 0, 0},        // would pass U+10FFFF
      {"\xF0\x9F\x98", 4, 0},
      {"\x80", 0, 0},            // stray continuation byte
      {"\xC1", 0, 0},            // no sequence starts with it
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::ViableLength(c.bytes), c.viable) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(utf8::SequenceLength(c.bytes), c.complete) << ::testing::PrintToString(std::string(c.bytes));
  }
}

}  // namespace
}  // namespace zentiq
