// The statement texts of the nomination table, built once from the column
// table of Nomination. Identifiers are double-quoted; lists are separated by
// commas without spaces.
//
// Thread safety: the texts are immutable once built.
#pragma once

#include <string>
#include <string_view>

namespace zentiq::nomination_sql {

// CREATE TABLE "nomination" (<18 columns with their types>,PRIMARY KEY (<5 key columns>))
const std::string& CreateTable();
// The upsert of one record with parameters $1 to $17 (every column but id):
// INSERT ... VALUES (...) ON CONFLICT (<key>) DO UPDATE SET "c"="excluded"."c",...
const std::string& Upsert();
// ALTER TABLE "nomination" ADD "<column>" <model type>
std::string AddColumn(std::string_view column, std::string_view type);
// ALTER TABLE "nomination" ALTER COLUMN "<column>" TYPE <model type>
std::string AlterColumnType(std::string_view column, std::string_view type);

inline constexpr std::string_view kTableExists =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND table_name = $1 AND "
    "table_type = $2";
inline constexpr std::string_view kTableColumns =
    "SELECT column_name, is_nullable, data_type, character_maximum_length, numeric_precision, numeric_scale, "
    "datetime_precision FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() AND table_name = $1";

}  // namespace zentiq::nomination_sql
