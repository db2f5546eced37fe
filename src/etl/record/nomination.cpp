/*
 * Derives table and column names from record field names through one conversion, and copies five
 * values of a nomination into its key.
 */
#include "etl/record/nomination.h"

#include "etl/record/column_naming.h"

namespace zentiq {

const std::array<std::string, kNominationFieldCount>& NominationColumnNames() {
  // Built on the first call, which C++ makes thread-safe for a local static; entry i belongs to
  // kNominationFields[i].
  static const std::array<std::string, kNominationFieldCount> names = [] {
    std::array<std::string, kNominationFieldCount> derived;
    for (size_t i = 0; i < kNominationFieldCount; ++i) derived[i] = ToColumnName(kNominationFields[i].field);
    return derived;
  }();
  return names;
}

const std::string& NominationTableName() {
  static const std::string name = ToColumnName("Nomination");
  return name;
}

NominationKey KeyOf(const Nomination& nomination) {
  // Designated initialisers must keep the declaration order of NominationKey.
  return NominationKey{
      .business_day = nomination.BusinessDay.Value(),
      .interconnector_direction_a_id = nomination.InterconnectorDirectionAId,
      .interconnector_direction_b_id = nomination.InterconnectorDirectionBId,
      .time_from = nomination.TimeFrom.Value(),
      .direction = nomination.Direction,
  };
}

}  // namespace zentiq
