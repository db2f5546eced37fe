// Text that came from outside (a client, an upstream answer, the update
// service) made safe to show on a terminal or to write into a log line.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zentiq {

// `text` with Go-style escapes and no surrounding quotes, so that no
// control character or stray byte reaches a terminal: \a \b \f \n \r \t \v
// \\ \" where they exist, "\x07" for other ASCII controls and for each byte
// outside well-formed UTF-8 ("\xff"), "\u0085" (or the eight-digit
// "\U0010ffff") for code points that do not print (unicode::IsPrintable).
// A text of printable characters without '\\' and '"' comes back unchanged.
std::string EscapeText(std::string_view text);

// Default bound of ClientText: what one client may put into one log line.
inline constexpr size_t kClientTextLimit = 256;

// EscapeText of `text`, cut so that the escaped part is at most `limit`
// bytes; a cut text ends in "... (N bytes)" with N the length of `text`.
// Escapes are never split. The result is at most `limit` plus the marker.
std::string ClientText(std::string_view text, size_t limit = kClientTextLimit);

}  // namespace zentiq
