#include "scheduling/pattern_search.h"

namespace zentiq {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// End of the digit run that starts at `at` (`at` itself when there is none).
size_t DigitRunEnd(std::string_view text, size_t at) {
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at;
}

// The field (\d+|\*) at `at`: a digit run is taken whole, as the greedy
// run does (a shorter one would be followed by a digit, never by the space
// or end that must come next). Empty when there is none.
std::string_view FieldAt(std::string_view text, size_t at) {
  if (at >= text.size()) return {};
  if (text[at] == '*') return text.substr(at, 1);
  return text.substr(at, DigitRunEnd(text, at) - at);
}

}  // namespace

std::optional<std::array<std::string_view, 7>> SearchCronFields(std::string_view text) {
  for (size_t start = 0; start < text.size(); ++start) {
    // A start inside a digit run reaches the run's end just as the run's
    // own start did, and that start has failed already.
    if (start > 0 && IsDigit(text[start]) && IsDigit(text[start - 1])) continue;
    std::array<std::string_view, 7> fields;
    size_t at = start;
    bool matched = true;
    for (size_t i = 0; i < fields.size() && matched; ++i) {
      fields[i] = FieldAt(text, at);
      at += fields[i].size();
      matched = !fields[i].empty();
      if (matched && i + 1 < fields.size()) {
        matched = at < text.size() && text[at] == ' ';
        ++at;
      }
    }
    if (matched) return fields;
  }
  return std::nullopt;
}

std::optional<std::array<std::string_view, 4>> SearchEveryParts(std::string_view text) {
  constexpr std::string_view kLead = "@every ";
  const size_t lead = text.find(kLead);
  if (lead == std::string_view::npos) return std::nullopt;
  // Each optional part is taken when a whole digit run followed by its unit
  // stands at the current place; otherwise it is absent and the place stays.
  constexpr std::string_view kUnits[] = {"h", "m", "s", "MS"};
  std::array<std::string_view, 4> parts;
  size_t at = lead + kLead.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t end = DigitRunEnd(text, at);
    if (end > at && text.substr(end).starts_with(kUnits[i])) {
      parts[i] = text.substr(at, end - at);
      at = end + kUnits[i].size();
    }
  }
  return parts;
}

}  // namespace zentiq
