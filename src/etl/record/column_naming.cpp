/*
 * Converts mixed-case identifiers to snake case in two passes: ID is normalized first, then each
 * character is judged by its neighbours.
 */
#include "etl/record/column_naming.h"

#include "core/ascii.h"

namespace zentiq {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ToColumnName(std::string_view field_name) {
  std::string name(field_name);
  // Without this pass the plural "PartyIDs" would split inside the initialism, as "party_i_ds"; as
  // "PartyIds" it gives "party_ids".
  for (size_t at = name.find("ID"); at != std::string::npos; at = name.find("ID", at + 2)) {
    name[at + 1] = 'd';
  }

  std::string out;
  out.reserve(name.size() + 8);
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (!IsUpper(c)) {
      out.push_back(c);
      continue;
    }
    bool underscore;
    if (i + 1 == n) {
      underscore = i > 0 && !IsUpper(name[i - 1]);
    } else {
      // In "HTTPServer" the P has upper case on both sides and stays joined, while S precedes a
      // lower-case e and starts a word.
      const bool inside_initialism = i > 0 && IsUpper(name[i - 1]) && (IsUpper(name[i + 1]) || IsDigit(name[i + 1]));
      const bool next_to_underscore = (i > 0 && name[i - 1] == '_') || name[i + 1] == '_';
      underscore = i > 0 && !inside_initialism && !next_to_underscore;
    }
    if (underscore) out.push_back('_');
    out.push_back(AsciiToLower(c));
  }
  return out;
}

}  // namespace zentiq
