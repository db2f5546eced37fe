/*
 * Checks the question and password prompts without a real console. ScriptedTerminal hands out the
 * queued answers and records what is written; when the answers run out, the question ends with the
 * end-of-input error, so a refused answer cannot make a test loop for ever. The password test
 * replaces the global readPassword and puts it back at its end.
 */
#include "app/prompts.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "support/scripted_terminal.h"

namespace zentiq {
namespace {

using testing::ScriptedTerminal;

// The map sorts its keys, so N is listed before Y in every expected text.
const std::map<std::string, std::string> kYesNo = {{"Y", "Yes"}, {"N", "No"}};
constexpr char kRetry[] = "Your answer is not among those provided. Try Again.\n";

TEST(ObjectivesQuestion, TextListsTheSortedUpperCasedKeysAndTheirMeanings) {
  EXPECT_EQ(generateObjectivesQuestion("Update now?", kYesNo), "Update now? [Type in any of:  N, Y]\nN) No\nY) Yes\n");
  EXPECT_EQ(generateObjectivesQuestion("S", std::map<std::string, std::string>{}), "S [Type in any of: ]\n");
  // Sorting happens before upper-casing: "B" precedes "b" in byte order, so 1 comes before 2, and
  // both are shown as B.
  EXPECT_EQ(generateObjectivesQuestion("S", std::map<std::string, int>{{"b", 2}, {"B", 1}, {"\xC3\xA9", 3}}),
            "S [Type in any of:  B, B, \xC3\x89]\nB) 1\nB) 2\n\xC3\x89) 3\n");
}

TEST(ObjectivesQuestion, AcceptsKeysAfterTrimmingSpacesAndUpperCasing) {
  struct Case {
    std::deque<std::string> answers;
    std::optional<std::string> chosen;  // nullopt: the question ends with EOF
    int refusals;
  };
  // Only spaces are trimmed, so "\ty" is refused like "yes" and the empty answer: three refusals
  // before N is accepted.
  const Case cases[] = {
      {{"y"}, "Yes", 0},
      {{"Y"}, "Yes", 0},
      {{"   y  "}, "Yes", 0},
      {{"n"}, "No", 0},
      {{"yes", "\ty", "", "N"}, "No", 3},
      {{"yes"}, std::nullopt, 1},
      {{}, std::nullopt, 0},
  };
  const std::string question = generateObjectivesQuestion("Update now?", kYesNo);
  for (const Case& c : cases) {
    ScriptedTerminal terminal(c.answers);
    auto chosen = AskObjectivesQuestion(terminal, "Update now?", kYesNo);
    if (c.chosen) {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_TRUE(chosen.error().Is(ErrorCode::kEndOfInput));
    }
    std::string expected = question;
    // Each refusal writes the retry line and then the whole question again.
    for (int i = 0; i < c.refusals; ++i) expected += kRetry + question;
    EXPECT_EQ(terminal.written, expected);
  }
}

TEST(ObjectivesQuestion, KeysThatCannotBeTypedAreRefused) {
  // Lower-case keys are shown upper-cased but never match an upper-cased answer.
  const std::map<std::string, std::string> mixed = {{"a", "lower"}, {"A", "upper"}, {"b", "only lower"}};
  // "b" becomes "B", which is not a key, and is refused; "a" becomes "A" and finds "upper".
  ScriptedTerminal terminal({"b", "a"});
  auto chosen = AskObjectivesQuestion(terminal, "Pick", mixed);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, "upper");

  // Without keys no answer can match: two answers give two retry lines and three questions, then
  // the input ends.
  ScriptedTerminal no_keys({"", "anything"});
  EXPECT_FALSE(AskObjectivesQuestion(no_keys, "Pick", std::map<std::string, std::string>{}).has_value());
  EXPECT_EQ(no_keys.written, "Pick [Type in any of: ]\n" + std::string(kRetry) + "Pick [Type in any of: ]\n" +
                                 kRetry + "Pick [Type in any of: ]\n");
}

TEST(ObjectivesQuestion, AFailingWriteEndsTheQuestion) {
  ScriptedTerminal terminal({"y"});
  // The queued "y" would be accepted, so the error can only come from writing the question.
  terminal.fail_writes_ = true;
  auto chosen = AskObjectivesQuestion(terminal, "Update now?", kYesNo);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message(), "write /dev/tty: broken pipe");
}

TEST(PromptForPassword, StoresWhatTheReaderGivesAndKeepsTheFieldOnError) {
  const PasswordReader original = readPassword;
  std::string password = "unchanged";

  readPassword = [](console::Handle) -> Result<std::string> { return Fail(EndOfInputError()); };
  auto failed = PromptForPassword(&password, "Enter:", "Done");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(ErrorCode::kEndOfInput));
  // The field is assigned only on success; a failed read leaves the earlier password in place.
  EXPECT_EQ(password, "unchanged");

  readPassword = [](console::Handle handle) -> Result<std::string> {
    EXPECT_EQ(handle, console::kStandardInput);
    return std::string("p@ss word");
  };
  EXPECT_TRUE(PromptForPassword(&password, "Enter:", "Done").has_value());
  EXPECT_EQ(password, "p@ss word");
  readPassword = original;
}

TEST(ToUpperUnicode, MapsLettersBeyondAsciiAndReplacesInvalidBytes) {
  EXPECT_EQ(ToUpperUnicode("yes y1"), "YES Y1");
  EXPECT_EQ(ToUpperUnicode("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");  // été
  EXPECT_EQ(ToUpperUnicode("\xCE\xB1"), "\xCE\x91");                    // alpha
  // 0xFF never occurs in UTF-8, so it becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(ToUpperUnicode("a\xFF"), "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zentiq
