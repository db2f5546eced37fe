/*
 * Checks how a request payload is written as JSON: compact, with members sorted by the bytes of
 * their keys, and with text escaped. It also covers equality between number types and the refusal
 * of doubles that JSON cannot express. Most tests encode a whole payload; the table of value kinds
 * appends single values to a string.
 */
#include "etl/extraction/request_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zentiq {
namespace {

// EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
// failure the empty string makes the caller's comparison fail too.
std::string Encode(const RequestPayload& payload) {
  Result<std::string> json = EncodePayload(payload);
  EXPECT_TRUE(json.has_value()) << json.error().message();
  return json.value_or("");
}

TEST(RequestPayload, PipelinePayloadIsCompactWithMembersInKeyOrder) {
  // Given in another order than the one written.
  const RequestPayload payload{{"nomTypeIds", PayloadValue::List{405, 406, 407}},
                               {"isOrpAtReceivingEnd", "no"},
                               {"icName", "IFA"},
                               {"icId", 402},
                               {"busDay", "2021-06-14T22:00:00.000Z"}};
  EXPECT_EQ(Encode(payload),
            R"({"busDay":"2021-06-14T22:00:00.000Z","icId":402,"icName":"IFA",)"
            R"("isOrpAtReceivingEnd":"no","nomTypeIds":[405,406,407]})");
}

TEST(RequestPayload, KeysSortByBytesNotByLetters) {
  // Upper case before lower case, and UTF-8 lead bytes after every ASCII byte.
  const RequestPayload payload{{"\xC3\xA9t\xC3\xA9", 1}, {"z", 2}, {"Z", 3}, {"a", 4}, {"", 5}, {"_", 6}};
  // The empty key comes first, then Z (0x5A), _ (0x5F), a (0x61), z (0x7A) and the lead byte 0xC3.
  EXPECT_EQ(Encode(payload), "{\"\":5,\"Z\":3,\"_\":6,\"a\":4,\"z\":2,\"\xC3\xA9t\xC3\xA9\":1}");
}

TEST(RequestPayload, EveryValueKindIsWrittenAsJson) {
  struct Case {
    PayloadValue value;
    const char* json;
  };
  // The smallest int64 is built by subtraction because its digits without the sign do not fit the
  // type. Casting -2 gives 2^64 - 2, which must not be written as a negative number.
  const Case cases[] = {
      {nullptr, "null"},
      {PayloadValue(), "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {uint8_t{200}, "200"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {uint64_t{9223372036854775808u}, "9223372036854775808"},
      {uint64_t{9223372036854775807u}, "9223372036854775807"},
      {uint32_t{4294967295u}, "4294967295"},
      {static_cast<unsigned long long>(-2), "18446744073709551614"},
      {402.5, "402.5"},
      {402.0, "402"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"quote \" backslash \\ newline \n", R"("quote \" backslash \\ newline \n")"},
      {std::string("bad \xFF byte"), R"("bad \ufffd byte")"},
      {PayloadValue::List{}, "[]"},
      {PayloadValue::List{1, "two", PayloadValue::List{3.5, nullptr}, false}, R"([1,"two",[3.5,null],false])"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendPayloadValue(out, c.value).has_value()) << c.json;
    EXPECT_EQ(out, c.json);
  }
  // Keys are escaped like any text.
  EXPECT_EQ(Encode({{"a<b", 1}}), R"({"a\u003cb":1})");
  EXPECT_EQ(Encode({}), "{}");
}

// One number, one form: an unsigned value equals the signed value it matches.
TEST(RequestPayload, IntegersCompareByValueWhateverTheirType) {
  EXPECT_EQ(PayloadValue(uint64_t{402}), PayloadValue(402));
  EXPECT_EQ(PayloadValue(uint16_t{7}), PayloadValue(int8_t{7}));
  // Both have the same 64 bits, so comparing bits alone would call them equal.
  EXPECT_NE(PayloadValue(uint64_t{18446744073709551615u}), PayloadValue(-1));
  // Integer and double stay different although both are written as 402.
  EXPECT_NE(PayloadValue(402), PayloadValue(402.0));
}

TEST(RequestPayload, NumbersWithoutJsonFormAreRefused) {
  struct Case {
    PayloadValue value;
    const char* error;
  };
  const Case cases[] = {
      {std::nan(""), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {PayloadValue::List{1, PayloadValue::List{-std::numeric_limits<double>::infinity()}}, "unsupported value: -Inf"},
  };
  // A valid member precedes the bad one, and one bad value sits two lists deep: either way the
  // whole encoding fails.
  for (const Case& c : cases) {
    Result<std::string> json = EncodePayload({{"a", 1}, {"b", c.value}});
    ASSERT_FALSE(json.has_value()) << c.error;
    EXPECT_EQ(json.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zentiq
