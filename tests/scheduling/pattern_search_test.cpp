#include "scheduling/pattern_search.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "scheduling/schedule.h"

namespace zentiq {
namespace {

// What std::regex finds, as the reference on texts short enough for it.
std::optional<std::vector<std::string>> RegexCaptures(const std::string& text, const std::regex& regex,
                                                      std::initializer_list<size_t> groups) {
  std::smatch match;
  if (!std::regex_search(text, match, regex)) return std::nullopt;
  std::vector<std::string> captures;
  for (size_t group : groups) captures.push_back(match[group].matched ? match[group].str() : "");
  return captures;
}

template <size_t N>
std::optional<std::vector<std::string>> Strings(const std::optional<std::array<std::string_view, N>>& found) {
  if (!found) return std::nullopt;
  return std::vector<std::string>(found->begin(), found->end());
}

// The hand-made searches agree with std::regex's leftmost-first matches on
// a table of tricky texts and on many random ones.
TEST(PatternSearch, FindsWhatTheRegularExpressionsFind) {
  const std::regex cron(R"((\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*))");
  const std::regex every(R"(@every ((\d+)h)?((\d+)m)?((\d+)s)?((\d+)MS)?)");
  std::vector<std::string> texts = {
      "0 30 * * * * *", "*/5 * * * * * *", "*/5 * * * * *", "0 30 * * * * * 9", "x12 1 2 3 4 5 6 7",
      "1  2 3 4 5 6 7 8 9 10 11 12 13", "** 1 2 3 4 5 6 7", "1 2 3 4 5 6", "12 34 56 78 90 12 34 56",
      "@every 1h0m", "@every 500ms", "@every 30m1h", "@every ", "@every", "@every 5MS", "@every 1h2m3s4MS5",
      "x @every 2s @every 3h", "@every 1h 2 3 4 5 6 7", "1 2 3 4 5 6 @every 7h", "@every h", "@every 12",
  };
  // Random texts: loose pieces, and rows of five to nine fields whose
  // fields and separators are now and then wrong.
  std::mt19937 random(12345);
  auto pick = [&](const auto& choices) { return choices[random() % std::size(choices)]; };
  const std::string_view pieces[] = {"1", "23", "456", "*", " ", " ", "  ", "h", "m",
                                     "s", "MS", "ms", "/", "x", "@every ", "0"};
  const std::string_view fields[] = {"0", "7", "59", "123", "*", "*", "*", "12", "*/5", "1*"};
  const std::string_view separators[] = {" ", " ", " ", " ", " ", " ", "  ", ""};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      for (size_t k = random() % 20; k > 0; --k) text += pick(pieces);
    } else {
      if (random() % 4 == 0) text += pick(pieces);
      for (size_t k = 5 + random() % 5; k > 0; --k) text += std::string(pick(fields)) + std::string(pick(separators));
    }
    texts.push_back(std::move(text));
  }
  int cron_matches = 0;
  int every_matches = 0;
  for (const std::string& text : texts) {
    const auto expected_fields = RegexCaptures(text, cron, {1, 2, 3, 4, 5, 6, 7});
    const auto expected_parts = RegexCaptures(text, every, {2, 4, 6, 8});
    EXPECT_EQ(Strings(SearchCronFields(text)), expected_fields) << '"' << text << '"';
    EXPECT_EQ(Strings(SearchEveryParts(text)), expected_parts) << '"' << text << '"';
    cron_matches += expected_fields.has_value();
    every_matches += expected_parts.has_value();
  }
  // The random texts reach both kinds of match, not only misses.
  EXPECT_GT(cron_matches, 200);
  EXPECT_GT(every_matches, 2000);
}

// Digit runs far longer than std::regex's recursion can take: every pattern
// gives a schedule or an error, and the process lives on.
TEST(PatternSearch, LongDigitRunsGiveAResultOrAnError) {
  const std::string run(200'000, '7');
  const std::string out_of_range = "parsing \"" + run + "\": value out of range";
  struct Case {
    std::string pattern;
    std::string error;
  };
  const Case cases[] = {
      {run, "invalid cron string '" + run + "'. Do note that no slashes / are allowed"},
      {"0 0 0 1 1 * " + run, out_of_range},
      {run + " 0 0 1 1 * *", out_of_range},
      {"@every " + run + "h", out_of_range},
      {"@every 1h" + run, ""},  // the run after the last unit is ignored
      {run + "@every 2s", ""},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    const Status status = schedule.initialize(c.pattern, Zone::Utc());
    EXPECT_EQ(status ? std::string() : status.error().message(), c.error) << c.pattern.substr(0, 40);
  }
}

}  // namespace
}  // namespace zentiq
