/*
 * Pins down how version texts become comparable numbers and how the service's JSON answer becomes
 * a version text. ParseVersion splits a text into fields, GetHash folds these into one key, and
 * IsNewer parses both texts and compares them, so the keys checked in the first test explain the
 * orderings expected in the third. Each test walks a table of inputs with either a result or an
 * error, and the error texts also fix which check comes first.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include <optional>

#include "update/latest_version_json.h"

namespace zentiq {
namespace {

TEST(ParseVersion, FieldsAndKeysOfTheWorkedExamplesAndEdgeCases) {
  struct Case {
    const char* text;
    Version fields;
    double key;
  };
  // The keys follow major * 127^5 + minor * 127^4 + patch * 127^3 + rank * 127^2 + number * 127,
  // where the rank is 1 for alpha in either case shown, 2 for beta and 3 for anything else or no
  // extras. So 0.0.1-alpha.3 gives 2048383 + 16129 + 381 = 2064893. Fields reach 127 while the
  // base is also 127, which is why 0.127.0 meets 1.0.0.
  const Case cases[] = {
      {"0.0.1-alpha.3", {0, 0, 1, "alpha", 3}, 2064893},
      {"0.0.1-ALPHA.4", {0, 0, 1, "ALPHA", 4}, 2065020},  // an alpha, spelled as written
      {"0.0.1-beta.1", {0, 0, 1, "beta", 1}, 2080768},
      {"0.0.1", {0, 0, 1, "", 0}, 2096770},
      {"0.0.1-rc.1", {0, 0, 1, "rc", 1}, 2096897},  // ranks like a release, plus its number
      {"0.0.2-alpha.1", {0, 0, 2, "alpha", 1}, 4113022},
      {"1.0.0", {1, 0, 0, "", 0}, 33038417794},
      {"0.127.0", {0, 127, 0, "", 0}, 33038417794},  // the same key as 1.0.0
      {"127.127.127-beta.127", {127, 127, 127, "beta", 127}, 4229171477124},
      {"+1.2.3", {1, 2, 3, "", 0}, 33038369407.0 + 2 * 260144641.0 + 3 * 2048383.0 + 3 * 16129.0},
      {"1.2.3.4", {1, 2, 3, "", 0}, 33038369407.0 + 2 * 260144641.0 + 3 * 2048383.0 + 3 * 16129.0},
      {"1.2.3-alpha.3.9", {1, 2, 3, "alpha", 3}, 33038369407.0 + 2 * 260144641.0 + 3 * 2048383.0 + 16129.0 + 381},
      {"1.2.3-x-beta.2", {1, 2, 3, "beta", 2}, 33038369407.0 + 2 * 260144641.0 + 3 * 2048383.0 + 2 * 16129.0 + 254},
      {"1.2.3-a/b.3", {1, 2, 3, "a/b", 3}, 33038369407.0 + 2 * 260144641.0 + 3 * 2048383.0 + 3 * 16129.0 + 381},
  };
  for (const Case& c : cases) {
    Result<Version> version = ParseVersion(c.text);
    ASSERT_TRUE(version.has_value()) << c.text << ": " << version.error().message();
    EXPECT_EQ(*version, c.fields) << c.text;
    // Exact comparison of doubles is fine here: the keys are whole numbers, the largest about
    // 4.2e12, far below 2^53, where doubles stop holding every integer.
    EXPECT_EQ(version->GetHash(), c.key) << c.text;
  }
}

TEST(ParseVersion, FailsWithTheConvertersErrorOrAClearOneNeverACrash) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The rows fix the order of checks. Incomplete extras are reported before a missing third
  // number, as "1.2-beta" shows, and a number that does not convert is reported before the count
  // of numbers is judged.
  const Case cases[] = {
      {"v1.0.0", R"(parsing "v1": invalid syntax)"},
      {"128.0.0", R"(parsing "128": value out of range)"},
      {"1.0.0-beta.128", R"(parsing "128": value out of range)"},
      // The extras number is converted first.
      {"x.0.0-beta.y", R"(parsing "y": invalid syntax)"},
      // Digits that overflow the width are out of range before a stray
      // character is seen; digits that fit are not.
      {"300x.0.0", R"(parsing "300x": value out of range)"},
      {"200x.0.0", R"(parsing "200x": invalid syntax)"},
      {"1.+.3", R"(parsing "+": invalid syntax)"},
      {"1. 2.3", R"(parsing " 2": invalid syntax)"},
      {"", R"(parsing "": invalid syntax)"},
      {"1.2", R"(invalid version "1.2": it needs three numbers, as in "1.2.3")"},
      {"1.2.3-beta", R"(invalid version "1.2.3-beta": the extras part needs an identifier and a number, as in "alpha.1")"},
      {"1.2-beta", R"(invalid version "1.2-beta": the extras part needs an identifier and a number, as in "alpha.1")"},
      {"1.2.3-", R"(invalid version "1.2.3-": the extras part needs an identifier and a number, as in "alpha.1")"},
      {"--", R"(invalid version "--": the extras part needs an identifier and a number, as in "alpha.1")"},
  };
  for (const Case& c : cases) {
    Result<Version> version = ParseVersion(c.text);
    ASSERT_FALSE(version.has_value()) << c.text;
    EXPECT_EQ(version.error().message(), c.error) << c.text;
  }
}

TEST(LatestVersion, IsNewerOnlyWhenStrictlyGreaterAndPassesErrorsOn) {
  struct Case {
    const char* latest;
    const char* current;
    std::optional<bool> newer;  // nullopt: fails
    const char* error;
  };
  // Results follow the keys: ALPHA.4 beats alpha.3 by 2065020 to 2064893, and rc.1 beats the plain
  // release by 127. 1.0.0 and 0.127.0 share a key, so neither is newer than the other.
  const Case cases[] = {
      {"0.0.1-beta.1", "0.0.1-alpha.3", true, ""},
      {"0.0.1-alpha.3", "0.0.1-alpha.3", false, ""},
      {"0.0.1-alpha.2", "0.0.1-alpha.3", false, ""},
      {"0.0.1-ALPHA.4", "0.0.1-alpha.3", true, ""},
      {"0.0.1-rc.1", "0.0.1", true, ""},
      {"1.0.0", "0.127.0", false, ""},
      {"0.127.0", "1.0.0", false, ""},
      {"0.0.2", "0.0.1-alpha.3", true, ""},
      {"1.2", "0.0.1-alpha.3", std::nullopt, R"(invalid version "1.2": it needs three numbers, as in "1.2.3")"},
      {"", "0.0.1-alpha.3", std::nullopt, R"(parsing "": invalid syntax)"},
      {"0.0.2", "v0", std::nullopt, R"(parsing "v0": invalid syntax)"},
      // The service's version is parsed first.
      {"128.0.0", "v0", std::nullopt, R"(parsing "128": value out of range)"},
  };
  for (const Case& c : cases) {
    Result<bool> newer = LatestVersion{c.latest}.IsNewer(c.current);
    // Asks whether a result is expected at all, not whether it is true: an optional holding false
    // also takes this branch.
    if (c.newer) {
      ASSERT_TRUE(newer.has_value()) << c.latest << " vs " << c.current << ": " << newer.error().message();
      EXPECT_EQ(*newer, *c.newer) << c.latest << " vs " << c.current;
    } else {
      ASSERT_FALSE(newer.has_value()) << c.latest << " vs " << c.current;
      EXPECT_EQ(newer.error().message(), c.error);
    }
  }
}

TEST(DecodeLatestVersion, TakesNameAndIgnoresTheRest) {
  struct Case {
    const char* body;
    std::optional<std::string> name;  // nullopt: fails
    const char* error;
  };
  // Keys match in any letter case, and a null, whether as the name or as the whole document,
  // leaves what was there before instead of failing. A value of another type is an error.
  const Case cases[] = {
      {R"({"name":"0.0.2"})", "0.0.2", ""},
      {R"({"id":7,"name":"0.0.2","files":[{"size":1}],"x":null})", "0.0.2", ""},
      {R"({"Name":"0.0.3"})", "0.0.3", ""},
      {R"({"name":"0.0.2","NAME":"0.0.3"})", "0.0.3", ""},  // the later key wins
      {R"({"name":"0.0.2","name":null})", "0.0.2", ""},
      {R"({"name":"0.0.\u0032"})", "0.0.2", ""},
      {R"({})", "", ""},
      {"null", "", ""},
      {R"({"name":2})", std::nullopt, "json: name: cannot decode number into string"},
      {R"(["0.0.2"])", std::nullopt, "json: cannot decode array into LatestVersion"},
      {R"("0.0.2")", std::nullopt, "json: cannot decode string into LatestVersion"},
      {R"({"name":"0.0.2"} x)", std::nullopt, "json: invalid document: "},
      {R"({"name":"0.0.2")", std::nullopt, "json: invalid document: "},
      {"", std::nullopt, "json: invalid document: "},
  };
  for (const Case& c : cases) {
    Result<LatestVersion> latest = DecodeLatestVersion(c.body);
    if (c.name) {
      ASSERT_TRUE(latest.has_value()) << c.body << ": " << latest.error().message();
      EXPECT_EQ(latest->Name, *c.name) << c.body;
    } else {
      // The streamed latest->Name is evaluated only when the assertion fails, which is when a
      // value exists to read.
      ASSERT_FALSE(latest.has_value()) << c.body << " gave " << latest->Name;
      // Only the start is compared, so that the syntax errors may carry further detail after the
      // colon.
      EXPECT_TRUE(latest.error().message().starts_with(c.error)) << c.body << ": " << latest.error().message();
    }
  }
}

}  // namespace
}  // namespace zentiq
