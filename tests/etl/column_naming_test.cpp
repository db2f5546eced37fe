/*
 * Checks how the nomination record's fields turn into database names. One test pins the full
 * column list and the table name, and another runs the naming rule alone over short inputs. The
 * last rebuilds the key from the positions in kNominationFields, taking the column name at the
 * same index, and then compares records through KeyOf.
 */
#include "etl/record/column_naming.h"

#include <gtest/gtest.h>

#include "etl/record/nomination.h"

namespace zentiq {
namespace {

TEST(ColumnNaming, NominationColumnsAndTable) {
  const char* expected[] = {
      "id", "created_at", "updated_at", "business_day", "interconnector_direction_a_id",
      "interconnector_direction_a_short_name", "interconnector_direction_b_id",
      "interconnector_direction_b_short_name", "time_from", "duration", "aggregated_value_dir_a",
      "aggregated_value_dir_b", "flow", "direction", "eprogram_customer", "eprogram_britned", "use_spec_sol",
      "party_id",
  };
  // Stops the test on a size mismatch, because the loop below runs to kNominationFieldCount and
  // would read past the end of a shorter list.
  ASSERT_EQ(std::size(expected), kNominationFieldCount);
  for (size_t i = 0; i < kNominationFieldCount; ++i) EXPECT_EQ(NominationColumnNames()[i], expected[i]);
  EXPECT_EQ(NominationTableName(), "nomination");
}

TEST(ColumnNaming, FollowsTheUnderscoreRule) {
  struct Case {
    const char* field;
    const char* column;
  };
  // Without the ID rule, ParentIDs would split before its last upper-case letter, as HTTPServer
  // does, and give parent_i_ds.
  const Case cases[] = {
      {"", ""},
      {"X", "x"},
      {"already_snake", "already_snake"},
      {"HTTPServer", "http_server"},  // the inside of an initialism stays together
      {"ABC", "abc"},
      {"AB1", "ab1"},                 // an upper-case letter before a digit inside an initialism
      {"A1B", "a1_b"},                // an upper-case last character after a digit
      {"Mixed_Case", "mixed_case"},   // no second underscore next to one
      {"Field_Name_", "field_name_"},
      {"UserID", "user_id"},          // ID counts as Id
      {"IDCard", "id_card"},
      {"ParentIDs", "parent_ids"},
      {"Version2Name", "version2_name"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToColumnName(c.field), c.column) << c.field;
}

TEST(NominationKey, IsTheFiveKeyColumnsInOrder) {
  std::vector<std::string> key_columns(5);
  for (size_t i = 0; i < kNominationFieldCount; ++i) {
    // Positions count from 1, so position 1 lands in slot 0, and 0 marks a field outside the key.
    // A gap leaves an empty string, which fails the comparison; a position above 5 makes at()
    // throw.
    if (kNominationFields[i].key_position > 0) {
      key_columns.at(static_cast<size_t>(kNominationFields[i].key_position) - 1) = NominationColumnNames()[i];
    }
  }
  EXPECT_EQ(key_columns, (std::vector<std::string>{"business_day", "interconnector_direction_a_id",
                                                   "interconnector_direction_b_id", "time_from", "direction"}));

  Nomination a;
  a.BusinessDay = RnpTime(Time::Date(2021, 6, 14, 22, 0, 0, 0, Zone::Utc()));
  a.Direction = "A-DA";
  Nomination other_flow = a;
  other_flow.Flow = 12.5;
  Nomination other_direction = a;
  other_direction.Direction = "B-DA";
  EXPECT_EQ(KeyOf(a), KeyOf(other_flow));
  EXPECT_NE(KeyOf(a), KeyOf(other_direction));
  // An unset business day enters the key as the text of the zero time, not as an empty string.
  EXPECT_EQ(KeyOf(Nomination()).business_day, "0001-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace zentiq
