/*
 * Parses JSON with simdjson's on-demand and DOM interfaces.
 */
#include <string_view>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace {

TEST(Simdjson, ParsesAndRejects) {
  simdjson::ondemand::parser parser;
  // Copies the text and adds the spare bytes that the on-demand parser may read past its end.
  simdjson::padded_string json(std::string_view(R"({"name":"R\u00f6ntgen","values":[1.5,-2,3e2]})"));
  simdjson::ondemand::document doc = parser.iterate(json);
  std::string_view name;
  ASSERT_EQ(doc["name"].get_string().get(name), simdjson::SUCCESS);
  EXPECT_EQ(name, "R\xc3\xb6ntgen");
  double sum = 0;
  // 1.5 - 2 + 300 gives 299.5.
  for (double v : doc["values"].get_array()) sum += v;
  EXPECT_DOUBLE_EQ(sum, 299.5);

  simdjson::dom::parser dom;
  // The array is closed by a brace, so parsing must fail.
  EXPECT_NE(dom.parse(std::string_view(R"({"a":[1,2})")).error(), simdjson::SUCCESS);
  EXPECT_NE(simdjson::get_active_implementation()->name(), "unsupported");
}

}  // namespace
