#include "core/utf8.h"

#include <gtest/gtest.h>

namespace zentiq {
namespace {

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
    EXPECT_EQ(utf8::DecodeAll(c.bytes), c.code_points);
    EXPECT_EQ(utf8::Length(c.bytes), c.code_points.size());
  }
  EXPECT_EQ(utf8::Encode(U"a\u00E9\u2028\U0001F600"), "a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zentiq
