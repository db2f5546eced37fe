#include "core/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zentiq {
namespace {

// The escapes themselves are QuoteText's (tested there); these cases are
// about what the unquoted form and the cut add.
TEST(SafeText, EscapesWithoutQuotesAndLeavesOrdinaryTextAlone) {
  EXPECT_EQ(EscapeText("0.0.2"), "0.0.2");
  EXPECT_EQ(EscapeText("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(EscapeText("1.0\n2026/01/01 00:00:00 forged"), R"(1.0\n2026/01/01 00:00:00 forged)");
  EXPECT_EQ(EscapeText("\x1b]0;x\x07\xff"), R"(\x1b]0;x\a\xff)");
}

TEST(SafeText, ClientTextCutsAtTheLimitWithoutSplittingAnEscape) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"short", 256, "short"},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(66000, 'a'), 256, std::string(256, 'a') + "... (66000 bytes)"},
      // "\n" escapes to two bytes: the third would pass the limit of 5.
      {"ab\n\ncd", 5, R"(ab\n... (6 bytes))"},
      {"abcd\xff", 6, R"(abcd... (5 bytes))"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientText(c.text, c.limit), c.expected) << c.text.size();
  }
}

}  // namespace
}  // namespace zentiq
