/*
 * Turns version texts into numbers that can be compared. ParseVersion cuts the text with Split and
 * reads the numeric pieces through ParseNumber, GetHash folds the fields into one double, and
 * IsNewer compares the two results. A text that does not parse ends the comparison with its error.
 */
#include "update/version.h"

#include <vector>

#include "core/ascii.h"
#include "core/decimal.h"
#include "core/duration.h"

namespace zentiq {
namespace {

// The list is never empty: text without the separator comes back whole, so front() and back() are
// valid on the result. The pieces are views into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

Result<int8_t> ParseNumber(std::string_view piece) {
  Result<int64_t> value = ParseSignedDecimal(piece, 8);
  if (!value) return Fail(value.error());
  return static_cast<int8_t>(*value);
}

}  // namespace

double Version::GetHash() const {
  // Only ASCII letters can fold onto the ASCII words "alpha" and "beta".
  double rank = 3;
  // An unknown identifier keeps rank 3, the same as no identifier.
  if (EqualsIgnoringAsciiCase(ExtrasIdentifier, "alpha")) rank = 1;
  if (EqualsIgnoringAsciiCase(ExtrasIdentifier, "beta")) rank = 2;
  // 0.0.2 gives 2 * 2048383 + 3 * 16129 = 4145153, while 0.0.2-beta.1 gives 4096766 + 32258 + 127
  // = 4129151 and so ranks below it.
  return static_cast<double>(Major) * 127 * 127 * 127 * 127 * 127 + static_cast<double>(Minor) * 127 * 127 * 127 * 127 +
         static_cast<double>(Patch) * 127 * 127 * 127 + rank * 127 * 127 + static_cast<double>(ExtrasNumber) * 127;
}

Result<Version> ParseVersion(std::string_view versionString) {
  Version version;
  const std::vector<std::string_view> parts = Split(versionString, '-');
  if (parts.size() >= 2) {
    // The last piece is taken as the extras: 1.2.3-x-beta.2 reads as beta 2, and x is dropped.
    const std::vector<std::string_view> extras = Split(parts.back(), '.');
    if (extras.size() < 2) {
      return Failf("invalid version {}: the extras part needs an identifier and a number, as in \"alpha.1\"",
                   QuoteText(versionString));
    }
    version.ExtrasIdentifier = extras[0];
    Result<int8_t> number = ParseNumber(extras[1]);
    if (!number) return Fail(number.error());
    version.ExtrasNumber = *number;
  }

  const std::vector<std::string_view> main = Split(parts.front(), '.');
  int8_t* fields[] = {&version.Major, &version.Minor, &version.Patch};
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i >= main.size()) {
      return Failf("invalid version {}: it needs three numbers, as in \"1.2.3\"", QuoteText(versionString));
    }
    Result<int8_t> number = ParseNumber(main[i]);
    if (!number) return Fail(number.error());
    *fields[i] = *number;
  }
  return version;
}

Result<bool> LatestVersion::IsNewer(std::string_view currentVersionString) const {
  Result<Version> latest = ParseVersion(Name);
  if (!latest) return Fail(latest.error());
  Result<Version> current = ParseVersion(currentVersionString);
  if (!current) return Fail(current.error());
  // Strictly greater, so an equal version is not newer.
  return latest->GetHash() > current->GetHash();
}

}  // namespace zentiq
