// Reading the update service's answer about the newest release.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

#include "core/error.h"
#include "update/version.h"

namespace zentiq {

// Decodes a JSON object into a LatestVersion. Every key that equals "name"
// regardless of letter case sets Name, so a later one wins; other keys are
// checked as JSON and ignored (the whole document is parsed, so a number
// beyond the range of a double fails it anywhere); null (for the document
// or the name) leaves Name empty. Errors:
//   json: invalid document: <parser's text>  not JSON, or more after it
//   json: cannot decode <type> into LatestVersion
//   json: name: cannot decode <type> into string
Result<LatestVersion> DecodeLatestVersion(std::string_view body);

}  // namespace zentiq
