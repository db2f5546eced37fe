// Version numbers of the program and of the releases that the update
// service offers, and the key that orders them.
//
// A version text is a main part of three dot-separated decimal numbers
// (major.minor.patch), optionally followed by a hyphen and an extras part of
// an identifier and a decimal number ("0.0.1-alpha.3"). Each number must fit
// a signed 8-bit integer.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

struct Version {
  int8_t Major = 0;
  int8_t Minor = 0;
  int8_t Patch = 0;
  std::string ExtrasIdentifier;  // as written; empty without a hyphen
  int8_t ExtrasNumber = 0;       // 0 without a hyphen

  // The ordering key: Major×127⁵ + Minor×127⁴ + Patch×127³ + rank×127² +
  // ExtrasNumber×127 in double precision, where rank is 1 for an
  // ExtrasIdentifier of "alpha" and 2 for "beta" (in any letter case) and 3
  // otherwise, empty included. A release thus ranks above its betas, which
  // rank above its alphas; an unknown identifier ranks like a release plus
  // its number. Every key is an integer below 2⁵³, so the sum is exact.
  double GetHash() const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Splits the text at every hyphen; with two or more parts the last one is
// the extras part (parts in between are ignored), and its first two
// dot-separated pieces are the identifier and the number. The first part's
// first three dot-separated pieces are the main numbers; later pieces are
// ignored. The extras number is converted before the main numbers, and the
// first failure is returned. Errors:
//   parsing "<piece>": invalid syntax       a number piece that is not an
//                                           optionally signed run of digits
//   parsing "<piece>": value out of range   a number outside -128 to 127
//   invalid version "<text>": the extras part needs an identifier and a number, as in "alpha.1"
//   invalid version "<text>": it needs three numbers, as in "1.2.3"
Result<Version> ParseVersion(std::string_view versionString);

// The update service's answer about the newest release: {"name": "0.0.2"}.
struct LatestVersion {
  std::string Name;  // "name"

  // True when the release named by Name ranks strictly above
  // `currentVersionString` (equal keys are not newer). An error of
  // ParseVersion for either text is returned unchanged, Name's first.
  Result<bool> IsNewer(std::string_view currentVersionString) const;
};

}  // namespace zentiq
