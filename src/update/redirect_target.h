// The download's redirect rule: a redirected request is sent with the path
// of its URL in decoded form, used literally, followed by "?" and the query
// as written when the URL has one. "/files/zentiq%2Bv2.exe?a=%41" is
// requested as "/files/zentiq+v2.exe?a=%41".
//
// The target goes on the request line verbatim, so a decoded control
// character (CR, LF, NUL...) or blank would end the line early or inject
// headers: such a redirect is refused. Every other byte, '%', '?' and bytes
// above 0x7F included, is used as it decodes.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

// The request target for an absolute URL ("http://host:port/path?query").
// A URL without a path is requested as "/"; a fragment is dropped. Errors:
//   redirect to <url> refused: invalid escape in its path
//   redirect to <url> refused: its decoded target holds a control character or a blank
// with <url> quoted as QuoteText does.
Result<std::string> DecodedRedirectTarget(std::string_view url);

}  // namespace zentiq
