/*
 * Builds the SQL texts of the nomination table from kNominationFields and NominationColumnNames(),
 * which are read with the same index. CreateTable() and Upsert() keep their text in a
 * function-local static, built on the first call even when several threads arrive at once; the
 * ALTER texts are built anew per call. PostgreSQL takes no identifiers as parameters, so names are
 * written into the text in quotes.
 */
#include "etl/loading/nomination_sql.h"

#include <fmt/format.h>

#include "etl/record/nomination.h"

namespace zentiq::nomination_sql {
namespace {

std::string Quote(std::string_view identifier) { return fmt::format("\"{}\"", identifier); }

// Key columns in key order.
std::vector<std::string> KeyColumns() {
  std::vector<std::string> key(5);
  for (size_t i = 0; i < kNominationFieldCount; ++i) {
    // key_position counts from 1, and 0 marks a column outside the key: position 3 fills key[2].
    // The vector has five slots, so a sixth key column needs a larger one.
    if (kNominationFields[i].key_position > 0) key[kNominationFields[i].key_position - 1] = NominationColumnNames()[i];
  }
  return key;
}

std::string QuotedList(const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& column : columns) {
    if (!list.empty()) list += ',';
    list += Quote(column);
  }
  return list;
}

}  // namespace

const std::string& CreateTable() {
  static const std::string sql = [] {
    std::string columns;
    for (size_t i = 0; i < kNominationFieldCount; ++i) {
      // The comma after the last column is wanted: PRIMARY KEY follows it directly.
      columns += fmt::format("{} {},", Quote(NominationColumnNames()[i]), kNominationFields[i].column_type);
    }
    return fmt::format("CREATE TABLE {} ({}PRIMARY KEY ({}))", Quote(NominationTableName()), columns,
                       QuotedList(KeyColumns()));
  }();
  return sql;
}

const std::string& Upsert() {
  static const std::string sql = [] {
    std::vector<std::string> inserted;
    std::vector<std::string> updated;
    const std::vector<std::string> key = KeyColumns();
    for (size_t i = 1; i < kNominationFieldCount; ++i) {  // every column but id
      const std::string& column = NominationColumnNames()[i];
      inserted.push_back(column);
      // created_at is inserted but not updated, so a row keeps its first value when a later record
      // hits the same key.
      if (kNominationFields[i].key_position == 0 && column != "created_at") updated.push_back(column);
    }
    std::string placeholders;
    // Gives $1,$2 and so on up to $17; UpsertParameters must list its texts in this same column
    // order.
    for (size_t i = 1; i <= inserted.size(); ++i) placeholders += fmt::format("{}${}", i > 1 ? "," : "", i);
    std::string assignments;
    for (const auto& column : updated) {
      if (!assignments.empty()) assignments += ',';
      assignments += fmt::format("{}={}.{}", Quote(column), Quote("excluded"), Quote(column));
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}",
                       Quote(NominationTableName()), QuotedList(inserted), placeholders, QuotedList(key),
                       assignments);
  }();
  return sql;
}

std::string AddColumn(std::string_view column, std::string_view type) {
  return fmt::format("ALTER TABLE {} ADD {} {}", Quote(NominationTableName()), Quote(column), type);
}

std::string AlterColumnType(std::string_view column, std::string_view type) {
  return fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {}", Quote(NominationTableName()), Quote(column), type);
}

}  // namespace zentiq::nomination_sql
