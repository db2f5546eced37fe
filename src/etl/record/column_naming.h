// The rule that derives database column and table names from record field
// and type names.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace zentiq {

// Snake case of an ASCII identifier. The initialism ID counts as Id
// everywhere in the name. Then each upper-case letter becomes lower case and
// gets an underscore in front of it, except when
//   - it is the first character,
//   - the letter before it is upper case and the character after it is upper
//     case or a digit (the inside of an initialism),
//   - an underscore stands right before or after it;
// an upper-case last character gets an underscore when the character before
// it is not an upper-case letter. Other characters are kept.
//   "ID" -> "id", "PartyId" -> "party_id", "AggregatedValueDirA" ->
//   "aggregated_value_dir_a", "HTTPServer" -> "http_server", "Nomination" ->
//   "nomination".
std::string ToColumnName(std::string_view field_name);

}  // namespace zentiq
