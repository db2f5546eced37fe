/*
 * Tests the JSON form of nominations in both directions. Writing is compared byte for byte,
 * including field order, escapes and the two kinds of time. Reading is driven by tables of
 * accepted and refused documents, for a single record and for arrays, and the errors must name the
 * record index and key where the problem lies. A last test joins both directions by writing random
 * records as one array and reading them back.
 */
#include "etl/transformation/nomination_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

namespace zentiq {
namespace {

Time Utc(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond = 0) {
  return Time::Date(year, month, day, hour, minute, second, nanosecond, Zone::Utc());
}

std::string Write(const Nomination& n) {
  std::string out;
  // Expects success and returns what was written, so it suits records that are valid; failures are
  // tested by calling AppendNominationJson directly.
  Status status = AppendNominationJson(out, n);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return out;
}

TEST(NominationJson, WritesEveryFieldInOrderByteForByte) {
  Nomination n;
  // CreatedAt keeps its own offset and drops trailing zeros from the fraction, giving
  // .12345+01:00. BusinessDay is an RnpTime and shows three digits even for a whole second.
  n.CreatedAt = Time::Date(2021, 6, 15, 10, 30, 0, 123'450'000, Zone::Fixed("CET", 3600));
  n.UpdatedAt = Utc(2021, 6, 15, 9, 30, 0);
  n.BusinessDay = RnpTime(Utc(2021, 6, 14, 22, 0, 0));
  // 2^53 + 1: a path through double would turn it into 9007199254740992.
  n.InterconnectorDirectionAId = 9007199254740993;
  n.InterconnectorDirectionAShortName = R"(IFA <GB> & "FR"\)";
  n.InterconnectorDirectionBId = -42;
  n.InterconnectorDirectionBShortName = "line\u2028sep\u2029tab\t\x01é";
  n.Duration = 30;
  n.AggregatedValueDirA = 0.1;
  n.AggregatedValueDirB = 1e-7;
  n.Flow = 123456789;
  n.Direction = "A-DA";
  n.EprogramCustomer = 1e21;
  // The sign of a negative zero must survive, so the expected text has -0.
  n.EprogramBritned = -0.0;
  n.UseSpecSol = true;
  n.PartyId = "bad\xFF" "byte";
  EXPECT_EQ(Write(n),
            R"({"ID":0,"CreatedAt":"2021-06-15T10:30:00.12345+01:00","UpdatedAt":"2021-06-15T09:30:00Z",)"
            R"("businessDay":"2021-06-14T22:00:00.000Z","interconnectorDirectionAId":9007199254740993,)"
            R"("interconnectorDirectionAShortName":"IFA \u003cGB\u003e \u0026 \"FR\"\\",)"
            R"("interconnectorDirectionBId":-42,)"
            R"("interconnectorDirectionBShortName":"line\u2028sep\u2029tab\t\u0001é",)"
            R"("timeFrom":null,"duration":30,"aggregatedValueDirA":0.1,"aggregatedValueDirB":1e-7,)"
            R"("flow":123456789,"direction":"A-DA","eprogramCustomer":1e+21,"eprogramBritned":-0,)"
            R"("useSpecSol":true,"partyId":"bad\ufffdbyte"})");
}

TEST(NominationJson, WritesDefaultsWithTheZeroTimeAndNull) {
  // A plain Time has no unset state, so it is written as the year 1, while an unset RnpTime is
  // written as null.
  EXPECT_EQ(Write(Nomination()),
            R"({"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
            R"("businessDay":null,"interconnectorDirectionAId":0,"interconnectorDirectionAShortName":"",)"
            R"("interconnectorDirectionBId":0,"interconnectorDirectionBShortName":"","timeFrom":null,)"
            R"("duration":0,"aggregatedValueDirA":0,"aggregatedValueDirB":0,"flow":0,"direction":"",)"
            R"("eprogramCustomer":0,"eprogramBritned":0,"useSpecSol":false,"partyId":""})");
}

TEST(NominationJson, ListsAreArraysAndFailuresNameRecordAndField) {
  Result<std::string> empty = WriteNominationsJson({});
  ASSERT_TRUE(empty.has_value());
  // An empty list must be [] and not null.
  EXPECT_EQ(*empty, "[]");

  std::vector<Nomination> list(3);
  list[0].Direction = "A";
  list[2].Direction = "B";
  Result<std::string> written = WriteNominationsJson(list);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, "[" + Write(list[0]) + "," + Write(list[1]) + "," + Write(list[2]) + "]");

  // Puts the bad value in the middle record, so the index in the message, [1], can be told from
  // the first and the last.
  list[1].Flow = std::numeric_limits<double>::quiet_NaN();
  Result<std::string> refused = WriteNominationsJson(list);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "json: [1].flow: unsupported value: NaN");

  Nomination far_future;
  // One year past the range that the error names.
  far_future.UpdatedAt = Utc(10000, 1, 1, 0, 0, 0);
  std::string out = "x";
  Status status = AppendNominationJson(out, far_future);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "json: UpdatedAt: year outside of range [0,9999]");
  // UpdatedAt comes after ID and CreatedAt, so the failure arises partway through the object. Even
  // so, the caller's text must be just what it was before the call.
  EXPECT_EQ(out, "x");
}

// Reading: each case is one object and a check of the record it gives.
struct ReadCase {
  const char* name;
  std::string json;
  // Runs after the document was read without an error, so a check deals with field values alone.
  std::function<void(const Nomination&)> check;
};

TEST(NominationJson, ReadsKeysExactlyOrRegardlessOfCaseAndLaterKeysWin) {
  // Later keys win in document order, and an exact spelling has no priority over another letter
  // case. A null leaves a plain field at its earlier value but unsets an RnpTime.
  const ReadCase cases[] = {
      {"empty object gives defaults", "{}",
       [](const Nomination& n) { EXPECT_EQ(n, Nomination()); }},
      {"all fields",
       R"({"ID":7,"CreatedAt":"2021-06-15T10:30:00.5+01:00","UpdatedAt":"2021-06-15T09:30:00Z",)"
       R"("businessDay":"2021-06-14T22:00:00.000Z","interconnectorDirectionAId":1101,)"
       R"("interconnectorDirectionAShortName":"IFA GB>FR","interconnectorDirectionBId":1102,)"
       R"("interconnectorDirectionBShortName":"IFA FR>GB","timeFrom":"2021-06-14T22:30:00",)"
       R"("duration":30,"aggregatedValueDirA":1500.5,"aggregatedValueDirB":20,"flow":-3.25e2,)"
       R"("direction":"A-DA","eprogramCustomer":0.1,"eprogramBritned":1E-7,"useSpecSol":true,"partyId":"P"})",
       [](const Nomination& n) {
         EXPECT_EQ(n.ID, 7u);
         // Times compare as instants: 10:30:00.5 at +01:00 equals 09:30:00.5 UTC. The offset is
         // therefore checked on its own in the next line.
         EXPECT_EQ(n.CreatedAt, Utc(2021, 6, 15, 9, 30, 0, 500'000'000));
         EXPECT_EQ(n.CreatedAt.Civil().offset_seconds, 3600);
         EXPECT_EQ(n.UpdatedAt, Utc(2021, 6, 15, 9, 30, 0));
         EXPECT_EQ(n.BusinessDay.time(), Utc(2021, 6, 14, 22, 0, 0));
         EXPECT_EQ(n.InterconnectorDirectionAId, 1101);
         EXPECT_EQ(n.InterconnectorDirectionAShortName, "IFA GB>FR");
         EXPECT_EQ(n.InterconnectorDirectionBId, 1102);
         EXPECT_EQ(n.InterconnectorDirectionBShortName, "IFA FR>GB");
         // The text had neither a fraction nor a Z, and it is read as UTC.
         EXPECT_EQ(n.TimeFrom.time(), Utc(2021, 6, 14, 22, 30, 0));
         EXPECT_EQ(n.Duration, 30);
         EXPECT_EQ(n.AggregatedValueDirA, 1500.5);
         EXPECT_EQ(n.AggregatedValueDirB, 20);
         // Written as -3.25e2, which a float field accepts; an integer field refuses exponents
         // even when the value is whole.
         EXPECT_EQ(n.Flow, -325);
         EXPECT_EQ(n.Direction, "A-DA");
         EXPECT_EQ(n.EprogramCustomer, 0.1);
         EXPECT_EQ(n.EprogramBritned, 1e-7);
         EXPECT_TRUE(n.UseSpecSol);
         EXPECT_EQ(n.PartyId, "P");
       }},
      {"other letter cases",
       R"({"FLOW":1.5,"PartyID":"x","businessday":"2021-06-14T22:00:00.000Z","id":3,"createdat":null,)"
       R"("InterconnectorDirectionAId":7,"UseSpecSol":true})",
       [](const Nomination& n) {
         EXPECT_EQ(n.Flow, 1.5);
         EXPECT_EQ(n.PartyId, "x");
         EXPECT_TRUE(n.BusinessDay.IsSet());
         EXPECT_EQ(n.ID, 3u);
         // The key began with a capital I, where the writer uses a small one.
         EXPECT_EQ(n.InterconnectorDirectionAId, 7);
         EXPECT_TRUE(n.UseSpecSol);
       }},
      {"long s folds to s", "{\"u\xC5\xBF" "eSpecSol\":true}",
       [](const Nomination& n) { EXPECT_TRUE(n.UseSpecSol); }},
      {"escaped key", R"({"\u0066low":3,"part\u0079Id":"\u00e9\"\n"})",
       [](const Nomination& n) {
         EXPECT_EQ(n.Flow, 3);
         EXPECT_EQ(n.PartyId, "é\"\n");
       }},
      {"later duplicate wins", R"({"partyId":"a","partyId":"b","flow":1,"FLOW":2})",
       [](const Nomination& n) {
         EXPECT_EQ(n.PartyId, "b");
         // The two keys differ in letter case and still name one field, so the second value
         // replaces the first.
         EXPECT_EQ(n.Flow, 2);
       }},
      {"later duplicate wins even over an exact key", R"({"FLOW":2,"flow":1})",
       [](const Nomination& n) { EXPECT_EQ(n.Flow, 1); }},
      {"null leaves a field as it is", R"({"flow":1,"flow":null,"partyId":"p","partyId":null})",
       [](const Nomination& n) {
         // The earlier 1 stays: null neither resets the field to 0 nor counts as a wrong type.
         EXPECT_EQ(n.Flow, 1);
         EXPECT_EQ(n.PartyId, "p");
       }},
      {"null unsets an RnpTime", R"({"timeFrom":"2021-06-14T22:00:00.000Z","timeFrom":null})",
       [](const Nomination& n) { EXPECT_FALSE(n.TimeFrom.IsSet()); }},
      {"nulls give defaults",
       R"({"ID":null,"CreatedAt":null,"businessDay":null,"duration":null,"flow":null,"direction":null,)"
       R"("useSpecSol":null})",
       [](const Nomination& n) { EXPECT_EQ(n, Nomination()); }},
      {"unknown keys are skipped whatever they hold",
       R"({"extra":{"a":[1,{"b":null}],"c":"\u00e9"},"flow":2,"more":[[],{}],"last":-1.5e3})",
       [](const Nomination& n) { EXPECT_EQ(n.Flow, 2); }},
      {"integer edges", R"({"ID":18446744073709551615,"duration":-0,"interconnectorDirectionAId":-9223372036854775808})",
       [](const Nomination& n) {
         EXPECT_EQ(n.ID, std::numeric_limits<uint64_t>::max());
         // -0 is accepted as an integer, while -0.0 is refused because of its fraction.
         EXPECT_EQ(n.Duration, 0);
         EXPECT_EQ(n.InterconnectorDirectionAId, std::numeric_limits<int64_t>::min());
       }},
      {"float edges", R"({"flow":123456789012345678901234567890,"aggregatedValueDirA":1e-400,"aggregatedValueDirB":-0})",
       [](const Nomination& n) {
         // Thirty digits are beyond any 64-bit integer, so the number has to be rounded straight
         // to the nearest double.
         EXPECT_EQ(n.Flow, 1.2345678901234568e29);
         // A value too small for a double becomes 0 without an error, whereas one too large, such
         // as 1e400, is refused.
         EXPECT_EQ(n.AggregatedValueDirA, 0);
         // 0 and -0 compare equal, so the sign needs a test of its own.
         EXPECT_TRUE(std::signbit(n.AggregatedValueDirB));
       }},
      {"invalid UTF-8 becomes U+FFFD", "{\"partyId\":\"a\xFF" "b\xE2\x82\"}",
       [](const Nomination& n) { EXPECT_EQ(n.PartyId, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"); }},
      {"deep nesting under the limit", R"({"extra":)" + std::string(900, '[') + std::string(900, ']') + R"(,"flow":5})",
       [](const Nomination& n) { EXPECT_EQ(n.Flow, 5); }},
      {"null document", "null", [](const Nomination& n) { EXPECT_EQ(n, Nomination()); }},
      {"white space around", " \n\t{ \"flow\" : 4 ,\n \"partyId\"\t:  \"p q\"  , \"businessDay\" : \"2021-06-14T22:00:00.000Z\" }\r\n ",
       [](const Nomination& n) {
         EXPECT_EQ(n.Flow, 4);
         EXPECT_EQ(n.PartyId, "p q");
         EXPECT_TRUE(n.BusinessDay.IsSet());
       }},
      {"escaped quote in an unknown key", R"({"a\"b":1,"flow":2})", [](const Nomination& n) { EXPECT_EQ(n.Flow, 2); }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Nomination> read = ReadNominationJson(c.json);
    // Ends the whole test at the first document that cannot be read, since there is no record to
    // check; a failing check lets the remaining cases run.
    ASSERT_TRUE(read.has_value()) << read.error().message();
    c.check(*read);
  }
}

TEST(NominationJson, RefusesWrongTypesAndBrokenDocuments) {
  struct Case {
    std::string json;
    const char* error;
  };
  // Errors repeat the key as the document spells it, so Direction keeps its capital.
  // 9223372036854775808 is one above the int64 range, and 18446744073709551616 one above the
  // uint64 range. Values of unknown keys are skipped but still have to be valid JSON, as the extra
  // cases show. The 2000 nested arrays pass the limit of 1000 levels that the 900 of the reading
  // test stay under.
  const Case cases[] = {
      {R"({"flow":"1"})", "json: flow: cannot decode string into float64"},
      {R"({"flow":true})", "json: flow: cannot decode bool into float64"},
      {R"({"flow":1e400})", "json: flow: cannot decode number 1e400 into float64"},
      {R"({"duration":1.5})", "json: duration: cannot decode number 1.5 into int64"},
      {R"({"duration":1e2})", "json: duration: cannot decode number 1e2 into int64"},
      {R"({"duration":-0.0})", "json: duration: cannot decode number -0.0 into int64"},
      {R"({"duration":9223372036854775808})", "json: duration: cannot decode number 9223372036854775808 into int64"},
      {R"({"ID":-1})", "json: ID: cannot decode number -1 into uint64"},
      {R"({"ID":18446744073709551616})", "json: ID: cannot decode number 18446744073709551616 into uint64"},
      {R"({"partyId":5})", "json: partyId: cannot decode number into string"},
      {R"({"Direction":["A"]})", "json: Direction: cannot decode array into string"},
      {R"({"useSpecSol":"true"})", "json: useSpecSol: cannot decode string into bool"},
      {R"({"useSpecSol":1})", "json: useSpecSol: cannot decode number into bool"},
      {R"({"CreatedAt":1})", "json: CreatedAt: cannot decode number into time"},
      {R"({"CreatedAt":"2021-06-14"})", R"(json: CreatedAt: parsing time "2021-06-14": not in the form)"},
      {R"({"timeFrom":5})", R"(json: timeFrom: parsing time "5": not in the form)"},
      {R"({"timeFrom":{"a": [1]} })", R"(json: timeFrom: parsing time "{\"a\": [1]}": not in the form)"},
      {R"({"businessDay":"2021-06-14T22:00:00Z"})", R"(json: businessDay: parsing time "2021-06-14T22:00:00Z")"},
      {R"({"flow":1,})", "json: invalid document: "},
      {R"({"flow" 1})", "json: invalid document: "},
      {R"({"flow":01})", "json: flow: invalid number 01"},
      {R"({"extra":tru,"flow":1})", "json: extra: invalid literal tru"},
      {R"({"extra":nul})", "json: extra: invalid literal nul"},
      {R"({"extra":[1 2]})", "json: extra: invalid document: "},
      {R"({"extra":{"a":-}})", "json: extra.a: invalid number -"},
      // Bytes of the answer reach log lines: escaped, never raw.
      {"{\"flow\":1\x1b" "c}", "json: flow: invalid number 1\\x1bc"},
      {"{\"flow\":1e400\x1b" "c}", "json: flow: invalid number 1e400\\x1bc"},
      {"{\"extra\":t\x1b" "c}", "json: extra: invalid literal t\\x1bc"},
      {R"({"extra":"\q"})", "json: extra: invalid document: "},
      {R"({"\q":1})", "json: invalid document: "},
      {R"({"partyId":"\ud800"})", "json: partyId: invalid document: "},
      {"{\"partyId\":\"a\tb\"}", "json: invalid document: "},
      {R"({"flow":1} x)", "json: invalid document: "},
      {R"({"flow":1}{})", "json: invalid document: unexpected content after the top-level value"},
      {R"({"flow":1)", "invalid document: "},
      {"", "json: invalid document: "},
      {"nul", "json: invalid document: "},
      {"5", "json: cannot decode number into Nomination"},
      {R"("x")", "json: cannot decode string into Nomination"},
      {"[]", "json: cannot decode array into Nomination"},
      {R"({"extra":)" + std::string(2000, '[') + std::string(2000, ']') + "}", "nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 80 characters, because the deeply nested document is over 4000 long.
    SCOPED_TRACE(c.json.substr(0, 80));
    Result<Nomination> read = ReadNominationJson(c.json);
    ASSERT_FALSE(read.has_value());
    // Looks for the expected text anywhere in the message, so the table can leave out the parser's
    // own detail after "invalid document: ".
    EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
  }
}

TEST(NominationJson, ReadsArraysWithTheRecordIndexInErrors) {
  struct Case {
    std::string json;
    size_t count;       // records read
    const char* error;  // or the failure
  };
  // A null inside the array still counts as a record and gives one with default values, while null
  // as the whole document gives an empty list.
  const Case cases[] = {
      {"[]", 0, ""},
      {"null", 0, ""},
      {R"([null,{},{"flow":1}])", 3, ""},
      {R"([{},{"flow":"x"}])", 0, "json: [1].flow: cannot decode string into float64"},
      {R"([{},5])", 0, "json: [1]: cannot decode number into Nomination"},
      {R"({"flow":1})", 0, "json: cannot decode object into []Nomination"},
      {R"([{}] [])", 0, "json: invalid document: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<std::vector<Nomination>> read = ReadNominationsJson(c.json);
    // An empty error text marks a case that must succeed; the count is not looked at in the
    // others.
    if (*c.error == '\0') {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      ASSERT_EQ(read->size(), c.count);
      // Leaves out the last record, the one that may hold a value. With i + 1 on the left, an
      // empty list ends the loop at once, where size() - 1 would wrap to a huge number.
      for (size_t i = 0; i + 1 < read->size(); ++i) EXPECT_EQ((*read)[i], Nomination());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
  }
}

TEST(NominationJson, ReadsDocumentsOfEverySizeOneAfterAnother) {
  // A fresh thread starts with an empty parser that grows with the documents.
  std::thread([] {
    // Each document is one byte longer than the one before, from 14 to 413 bytes, so the sizes on
    // both sides of any growth step in that range are covered. Reading them all on one thread also
    // shows that nothing of an earlier document remains.
    for (size_t padding = 0; padding < 400; ++padding) {
      const std::string json = R"({"partyId":")" + std::string(padding, 'p') + R"("})";
      Result<Nomination> read = ReadNominationJson(json);
      // A fatal failure here returns from the lambda, so the thread still ends and join does not
      // hang.
      ASSERT_TRUE(read.has_value()) << padding << ": " << read.error().message();
      ASSERT_EQ(read->PartyId.size(), padding);
    }
  }).join();
}

TEST(NominationJson, WrittenRecordsReadBackUnchanged) {
  // The fixed seed makes the 200 records the same on each run.
  std::mt19937_64 random(42);
  // Draws from all bit patterns, so tiny and huge values and both signs turn up, and draws again
  // on a NaN or an infinity, which cannot be written.
  auto any_double = [&] {
    for (;;) {
      const double value = std::bit_cast<double>(random());
      if (std::isfinite(value)) return value;
    }
  };
  std::vector<Nomination> records;
  for (int i = 0; i < 200; ++i) {
    Nomination n;
    n.ID = random();
    // Under 4,000,000,000 seconds the year stays below 2100, well inside the range that can be
    // written. The offsets are quarter hours from -12:00 to +11:45, since the written form has
    // hours and minutes but no seconds.
    n.CreatedAt = Time::Unix(static_cast<int64_t>(random() % 4'000'000'000), static_cast<int64_t>(random() % 1'000'000'000),
                             Zone::Fixed("", static_cast<int>(random() % 96) * 900 - 43200));
    // Each third record keeps the zero time, and the next two lines leave some RnpTime fields
    // unset, so defaults and nulls make the round trip too.
    if (i % 3 != 0) n.UpdatedAt = Time::Unix(static_cast<int64_t>(random() % 4'000'000'000), 0);
    if (i % 4 != 0) n.BusinessDay = RnpTime(Utc(2021, 6, 14, 22, 0, 0).AddDate(0, 0, i));
    // Dividing by 1,000,000 and multiplying again cuts the nanoseconds to whole milliseconds. An
    // RnpTime is written with three fraction digits, so anything finer would be lost and the
    // comparison would fail.
    if (i % 5 != 0) n.TimeFrom = RnpTime(Time::UnixNano(static_cast<int64_t>(random() % (1ull << 60)) / 1'000'000 * 1'000'000));
    // Half of the unsigned values become negative numbers in the conversion, so both signs are
    // covered.
    n.InterconnectorDirectionAId = static_cast<int64_t>(random());
    n.InterconnectorDirectionBId = static_cast<int64_t>(random());
    // Mixes characters that need escapes with ones that stay as they are. The text must be valid
    // UTF-8, because invalid bytes are replaced when written and would not come back the same.
    n.InterconnectorDirectionAShortName = "IFA <" + std::to_string(i) + "> & \"\\\u2028\x01é😀";
    // Zero to six control characters, so the empty string is among the cases.
    n.InterconnectorDirectionBShortName = std::string(static_cast<size_t>(i % 7), '\x1f');
    n.Duration = static_cast<int64_t>(random());
    n.AggregatedValueDirA = any_double();
    n.AggregatedValueDirB = any_double();
    n.Flow = any_double();
    n.Direction = i % 2 ? "A-LT" : "B-DA";
    n.EprogramCustomer = any_double();
    n.EprogramBritned = i % 6 ? -0.0 : 1e300;
    n.UseSpecSol = i % 2 == 0;
    // The length is given because the text starts with a NUL, where a plain literal would end. It
    // counts one byte for the NUL and three for U+2029.
    n.PartyId = std::string("\0\u2029", 4);
    records.push_back(std::move(n));
  }
  Result<std::string> written = WriteNominationsJson(records);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  Result<std::vector<Nomination>> read = ReadNominationsJson(*written);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Must hold before the loop, which uses the indexes of records for both lists.
  ASSERT_EQ(read->size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ((*read)[i], records[i]) << "record " << i;
    // Most records hold -0.0 here, and == on doubles would not notice if it came back as 0.
    EXPECT_EQ(std::signbit((*read)[i].EprogramBritned), std::signbit(records[i].EprogramBritned));
  }
}

}  // namespace
}  // namespace zentiq
