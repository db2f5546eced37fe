/*
 * Pins down how the body of a nominations response becomes a flat vector of Nomination records,
 * one per row, and which bodies are refused with which message. Most tests are tables of bodies
 * sent through the Flatten helper, with Body() supplying the members around the rows. Records come
 * from crossBorderValues alone, yet the other top-level members are decoded too, so they can fail
 * a response and count towards its cap. Larger bodies come from the sample_nominations generator,
 * which also returns the records they should give, and one response record is finally shared
 * between threads.
 */
#include "etl/transformation/nominations_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "etl/transformation/nomination_json.h"
#include "sample_nominations/sample_nominations.h"

namespace zentiq {
namespace {

// The call goes through a ServerResponse reference and so takes the base interface's route to the
// record. The record is new for each call, so nothing can pass from one case to the next inside
// it.
Result<std::vector<Nomination>> Flatten(std::string_view body, const Context& ctx = Context::Background()) {
  const NominationsResponseRecord shape;
  const ServerResponse& response = shape;
  return response.Flatten(ctx, body);
}

// Wraps rows into the usual response member.
std::string Body(std::string_view rows, std::string_view more = "") {
  // Doubled braces come out as single ones; the two {} take rows and more. The second sits after
  // the end of crossBorderValues, so more has to start with a comma, as in ,"other":5. rowCount
  // stays 2 and hasMoreRows stays true whatever rows holds, so cases with one or four rows also
  // show that these members do not steer the result.
  return fmt::format(R"({{"crossBorderValues":{{"rows":[{}],"rowCount":2,"hasMoreRows":true,)"
                     R"("currentPage":{{"pageNumber":1,"pageLength":2,"last":false}},)"
                     R"("parametersValidationResult":[1,"x",{{"a":[true,null]}}]}}{}}})",
                     rows, more);
}

TEST(Flatten, GivesTheColumnsOfEveryRowInOrder) {
  struct Case {
    const char* name;
    std::string body;
    // One entry per expected record, so the comparison checks the count as well; "" is a record
    // whose direction was not given.
    std::vector<std::string> directions;  // of the records, in order
  };
  const Case cases[] = {
      {"two rows", Body(R"({"columns":{"direction":"A"}},{"columns":{"direction":"B","flow":2}})"), {"A", "B"}},
      {"duplicates are kept", Body(R"({"columns":{"direction":"A"}},{"columns":{"direction":"A"}})"), {"A", "A"}},
      {"row without columns", Body(R"({"columns":{"direction":"A"}},{},{"columns":null},null)"), {"A", "", "", ""}},
      {"keys in other cases", R"({"crossBorderValues":{"ROWS":[{"Columns":{"Direction":"A"}}]}})", {"A"}},
      {"escaped member name", R"({"crossBorder\u0056alues":{"rows":[{"columns":{"direction":"A"}}]}})", {"A"}},
      {"later duplicate rows key wins",
       R"({"crossBorderValues":{"rows":[{"columns":{"direction":"A"}}],"rows":[{"columns":{"direction":"B"}},{}]}})",
       {"B", ""}},
      {"later duplicate columns key wins",
       R"({"crossBorderValues":{"rows":[{"columns":{"direction":"A","flow":1},"columns":{"flow":2}}]}})", {""}},
      {"later duplicate member wins",
       R"({"crossBorderValues":{"rows":[{"columns":{"direction":"A"}}]},"crossBorderValues":{"rows":[]}})", {}},
      {"other members of the right shape are ignored",
       R"({"totals":{"rows":[{"columns":{"direction":"T"}}]},"crossBorderValues":{"rows":[{"columns":{"direction":"A"}}]},"x":null})",
       {"A"}},
      {"member null", R"({"crossBorderValues":null})", {}},
      {"record empty", R"({"crossBorderValues":{}})", {}},
      {"rows null", R"({"crossBorderValues":{"rows":null}})", {}},
      {"rows empty", R"({"crossBorderValues":{"rows":[]}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Nomination>> flat = Flatten(c.body);
    // The streamed part runs just when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(flat.has_value()) << flat.error().message();
    std::vector<std::string> directions;
    for (const Nomination& n : *flat) directions.push_back(n.Direction);
    EXPECT_EQ(directions, c.directions);
  }

  // Relies on the two-row case staying first in the table: its second row carries flow 2, which
  // shows that a number arrives as well as the text.
  Result<std::vector<Nomination>> two = Flatten(cases[0].body);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)[1].Flow, 2);
  Result<std::vector<Nomination>> none = Flatten(R"({"crossBorderValues":null})");
  ASSERT_TRUE(none.has_value());
  // A null member gives an empty vector that is written as a list, not as null.
  EXPECT_EQ(WriteNominationsJson(*none).value(), "[]");
}

TEST(Flatten, FailsWithTheDecodersErrorOrTheMissingMember) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  constexpr const char* kMissing = "'crossBorderValues' is missing in the data";
  // The top level is decoded as a map from name to record before crossBorderValues is looked up.
  // That is why a wrong type under "other" fails the response, and why the top-level name has to
  // match exactly, unlike the names inside it. A null body counts as an empty map and ends in the
  // missing-member error. Paths in the messages count rows from 0: in [{},5] the number is
  // rows[1].
  const Case cases[] = {
      {"empty object", "{}", kMissing},
      {"null body", "null", kMissing},
      {"member in another case", R"({"CrossBorderValues":{"rows":[]}})", kMissing},
      {"not JSON", "<html>502 Bad Gateway</html>", "json: invalid document: "},
      {"empty body", "", "json: invalid document: "},
      {"cut off", R"({"crossBorderValues":{"rows":[{"columns":{})", "invalid document: "},
      {"array body", "[]", "json: cannot decode array into map[string]NominationsResponseRecord"},
      {"string body", R"("crossBorderValues")", "json: cannot decode string into map[string]NominationsResponseRecord"},
      {"member is a string", Body("", R"(,"other":"x")"),
       "json: other: cannot decode string into NominationsResponseRecord"},
      {"member is a number", Body("", R"(,"other":5)"), "json: other: cannot decode number into NominationsResponseRecord"},
      {"member is an array", R"({"crossBorderValues":[]})",
       "json: crossBorderValues: cannot decode array into NominationsResponseRecord"},
      {"wrong type inside another member", Body("", R"(,"other":{"rows":[{"columns":{"flow":"x"}}]})"),
       "json: other.rows[0].columns.flow: cannot decode string into float64"},
      {"rows is an object", R"({"crossBorderValues":{"rows":{}}})",
       "json: crossBorderValues.rows: cannot decode object into []CrossBorderValuesRow"},
      {"row is a number", R"({"crossBorderValues":{"rows":[{},5]}})",
       "json: crossBorderValues.rows[1]: cannot decode number into CrossBorderValuesRow"},
      {"columns is a string", R"({"crossBorderValues":{"rows":[{"columns":"x"}]}})",
       "json: crossBorderValues.rows[0].columns: cannot decode string into Nomination"},
      {"nomination field of the wrong type", Body(R"({"columns":{}},{"columns":{"duration":1.5}})"),
       "json: crossBorderValues.rows[1].columns.duration: cannot decode number 1.5 into int64"},
      {"time in neither form", Body(R"({"columns":{"timeFrom":"2021-06-14T22:00:00Z"}})"),
       R"(json: crossBorderValues.rows[0].columns.timeFrom: parsing time "2021-06-14T22:00:00Z")"},
      {"ignored rowCount of the wrong type", R"({"crossBorderValues":{"rowCount":"2"}})",
       "json: crossBorderValues.rowCount: cannot decode string into int64"},
      {"ignored hasMoreRows of the wrong type", R"({"crossBorderValues":{"hasMoreRows":0}})",
       "json: crossBorderValues.hasMoreRows: cannot decode number into bool"},
      {"ignored page of the wrong type", R"({"crossBorderValues":{"currentPage":{"last":1}}})",
       "json: crossBorderValues.currentPage.last: cannot decode number into bool"},
      {"validation results not a list", R"({"crossBorderValues":{"parametersValidationResult":{}}})",
       "json: crossBorderValues.parametersValidationResult: cannot decode object into []interface {}"},
      {"broken validation result", R"({"crossBorderValues":{"parametersValidationResult":[1,tru]}})",
       "json: crossBorderValues.parametersValidationResult[1]: invalid literal tru"},
      {"trailing content", R"({"crossBorderValues":null} {})", "json: invalid document: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Nomination>> flat = Flatten(c.body);
    ASSERT_FALSE(flat.has_value()) << flat->size() << " records";
    // Searches for a part of the message, since several expected texts stop where the details of
    // the parser's complaint begin.
    EXPECT_NE(flat.error().message().find(c.error), std::string::npos) << flat.error().message();
  }
}

TEST(Flatten, RowsOfAllMembersTogetherAreCapped) {
  // Empty rows cost nothing on the wire but a default record each.
  auto rows = [](size_t n) {
    std::string text;
    // The comma goes before every item but the first: rows(3) is {},{},{}. A trailing comma would
    // make the body invalid JSON and the case would fail for another reason.
    for (size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
    return text;
  };
  constexpr size_t kCap = kMaxRecordsPerResponse;
  struct Case {
    const char* name;
    std::string body;
    std::optional<size_t> records;  // nullopt: fails with the cap's error
  };
  // The cap applies to the sum over the top-level members, while the result holds the rows of
  // crossBorderValues. Two halves add up to kCap and pass with kCap / 2 records; one more row in
  // "other" makes kCap + 1 and is refused, although crossBorderValues alone is far below the cap.
  const Case cases[] = {
      {"at the cap", Body(rows(kCap)), kCap},
      {"one past it", Body(rows(kCap + 1)), std::nullopt},
      {"split over two members",
       fmt::format(R"({{"other":{{"rows":[{}]}},"crossBorderValues":{{"rows":[{}]}}}})", rows(kCap / 2), rows(kCap / 2)),
       kCap / 2},
      {"split, one past it",
       fmt::format(R"({{"crossBorderValues":{{"rows":[{}]}},"other":{{"rows":[{}]}}}})", rows(kCap / 2),
                   rows(kCap / 2 + 1)),
       std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::vector<Nomination>> flat = Flatten(c.body);
    if (c.records) {
      ASSERT_TRUE(flat.has_value()) << c.name << ": " << flat.error().message();
      EXPECT_EQ(flat->size(), *c.records) << c.name;
    } else {
      ASSERT_FALSE(flat.has_value()) << c.name;
      // The figure is spelled out here while the bodies follow kMaxRecordsPerResponse, so the two
      // have to be kept in step.
      EXPECT_EQ(flat.error().message(), "the response holds more than 200000 records") << c.name;
    }
  }
  // The per-thread records start afresh after a refused response.
  Result<std::vector<Nomination>> next = Flatten(Body(R"({"columns":{"direction":"A"}})"));
  // Means something because the last case of the table is a refused one and ran on this same
  // thread. Rows left over from it would show up as a count above 1 or as another cap error.
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->size(), 1u);
}

// Keys that match no field are checked as JSON and skipped: a valid number
// there never fails the day, however large, but a malformed one does.
TEST(Flatten, ValuesOfIgnoredKeysAreCheckedButNeverConverted) {
  // Chosen to break a conversion: the first is 2^64, the second lies one below the smallest int64,
  // and 1e400 and 1e-400 are beyond the range of a double.
  const char* const huge_numbers[] = {"18446744073709551616", "-9223372036854775809", "1e400", "-1e400",
                                      "1e-400", "123456789012345678901234567890.5", "0.0000000000000000000001"};
  for (const char* number : huge_numbers) {
    SCOPED_TRACE(number);
    // Puts the number at each depth: beside a known field of columns, beside columns and beside
    // rows, then nested in the page and in the validation results. The last is a known key, but
    // its elements are not converted either. {0} repeats the one argument.
    const std::string places[] = {
        fmt::format(R"({{"crossBorderValues":{{"rows":[{{"columns":{{"direction":"A","extra":{0}}}}}]}}}})", number),
        fmt::format(R"({{"crossBorderValues":{{"rows":[{{"columns":{{"direction":"A"}},"extra":{0}}}],"total":{0}}}}})",
                    number),
        fmt::format(R"({{"crossBorderValues":{{"rows":[{{"columns":{{"direction":"A"}}}}],)"
                    R"("currentPage":{{"extra":[{0},{{"deep":[{0}]}}]}},"parametersValidationResult":[{0},[{0}]]}}}})",
                    number),
    };
    for (const std::string& body : places) {
      Result<std::vector<Nomination>> flat = Flatten(body);
      ASSERT_TRUE(flat.has_value()) << body << ": " << flat.error().message();
      ASSERT_EQ(flat->size(), 1u);
      EXPECT_EQ((*flat)[0].Direction, "A");
    }
  }

  struct Case {
    const char* value;
    const char* error;
  };
  // JSON allows no leading zero, and asks for a digit before the point, after the point and after
  // the exponent. The error quotes the whole token, so 1x is reported as one piece and not as 1
  // followed by x.
  const Case malformed[] = {
      {"01", "invalid number 01"}, {"1.", "invalid number 1."}, {"-", "invalid number -"},
      {"1e", "invalid number 1e"}, {"1e+", "invalid number 1e+"}, {"-.5", "invalid number -.5"},
      {"1x", "invalid number 1x"},
  };
  for (const Case& c : malformed) {
    const std::string body =
        fmt::format(R"({{"crossBorderValues":{{"rows":[{{"columns":{{"extra":{}}}}}]}}}})", c.value);
    Result<std::vector<Nomination>> flat = Flatten(body);
    ASSERT_FALSE(flat.has_value()) << body;
    EXPECT_EQ(flat.error().message(), std::string("json: crossBorderValues.rows[0].columns.extra: ") + c.error);
  }
  // A number cut off at the end of the body is a cut-off document.
  Result<std::vector<Nomination>> cut = Flatten(R"({"crossBorderValues":{"rows":[{"columns":{"extra":18446744073709551616)");
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message().find("invalid document: "), std::string::npos) << cut.error().message();
}

TEST(Flatten, IgnoresCancellationOfTheRunsContext) {
  Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call, so a look at the context at any stage of the flattening would make
  // this test fail.
  ctx.Cancel();
  Result<std::vector<Nomination>> flat = Flatten(Body(R"({"columns":{"direction":"A"}})"), ctx);
  ASSERT_TRUE(flat.has_value()) << flat.error().message();
  EXPECT_EQ(flat->size(), 1u);
}

TEST(Flatten, GeneratedResponsesGiveTheGeneratedRecordsAndSurviveARoundTrip) {
  for (bool variations : {true, false}) {
    SCOPED_TRACE(variations ? "with variations" : "plain");
    sample_nominations::Options options;
    options.variations = variations;
    const sample_nominations::Sample sample = sample_nominations::GenerateResponseOfSize(300'000, options);
    ASSERT_GE(sample.body.size(), 300'000u);

    Result<std::vector<Nomination>> flat = Flatten(sample.body);
    ASSERT_TRUE(flat.has_value()) << flat.error().message();
    // Has to come before the loop, which indexes both vectors by the size of the first. Comparing
    // record by record then names the first index that differs.
    ASSERT_EQ(flat->size(), sample.nominations.size());
    for (size_t i = 0; i < flat->size(); ++i) ASSERT_EQ((*flat)[i], sample.nominations[i]) << "record " << i;

    // Writes the flattened records and reads them back, so a field lost or changed by either
    // direction shows up as a difference from the start.
    Result<std::string> written = WriteNominationsJson(*flat);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    Result<std::vector<Nomination>> read = ReadNominationsJson(*written);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, *flat);
  }
}

// Tests the generator itself; no body is flattened here.
TEST(Flatten, GeneratedRecordsHaveDistinctKeysAndCoverAllInterconnectors) {
  const sample_nominations::Sample sample = sample_nominations::GenerateResponseOfSize(1'000'000);
  std::set<NominationKey> keys;
  std::set<int64_t> links;
  for (const Nomination& n : sample.nominations) {
    keys.insert(KeyOf(n));
    links.insert(n.InterconnectorDirectionAId);
  }
  // A set drops repeats, so equal sizes mean that no two generated records share a key. The check
  // below compares the number of ids, not which ids they are.
  EXPECT_EQ(keys.size(), sample.nominations.size());
  EXPECT_EQ(links.size(), sample_nominations::Interconnectors().size());
}

TEST(Flatten, RunsOnSeveralThreadsAtOnce) {
  // One const record serves all threads, so Flatten must not keep state in it without guarding it.
  const NominationsResponseRecord shape;
  std::vector<sample_nominations::Sample> samples;
  for (size_t i = 0; i < 4; ++i) {
    // Each thread gets a body of its own, so records that slipped from one thread to another would
    // count as a mismatch.
    sample_nominations::Options options;
    options.interconnector = i;
    options.seed = i + 7;
    samples.push_back(sample_nominations::GenerateResponse(options));
  }
  // Sized before the threads start and written by each thread at its own index alone, so the
  // counters need no lock.
  std::vector<int> mismatches(samples.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < samples.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Result<std::vector<Nomination>> flat = shape.Flatten(Context::Background(), samples[t].body);
        // The failed result is tested first, since *flat may be read only when there is a value.
        if (!flat || *flat != samples[t].nominations) ++mismatches[t];
      }
    });
  }
  // Joining comes before the counters are read, and a std::thread destroyed while still joinable
  // would end the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(samples.size(), 0));
}

}  // namespace
}  // namespace zentiq
