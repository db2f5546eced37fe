// The command `token <subscriber id>`: makes a new random subscriber token
// and prints it with the line that the server's token file needs for it.
// The token is shown once and kept nowhere; the file holds only its hash.
//
// Thread safety: used by the main task only. Blocking: reads the system's
// random source.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_parser.h"
#include "core/error.h"

namespace zentiq {

// The SHA-256 of `token` in lower-case hex, as the token file holds it.
std::string TokenHashHex(std::string_view token);

// A new token: 32 bytes from getrandom(2), in base64url without padding
// (43 characters). Error: "reading the system's random source: <text>".
Result<std::string> NewSubscriberToken();

// Prints to `out`, for the one subscriber id in `arguments`:
//   Token for <id> (give it to the subscriber; it is not stored anywhere):
//   <token>
//   Line for the token file:
//   <id> <hash>
// Errors: "usage: token <subscriber id>" (not exactly one argument), and
//   the subscriber id must not be empty, hold blanks or line breaks, begin with "#" or
//     be longer than 256 bytes
Status PrintNewToken(const std::vector<std::string>& arguments, std::ostream& out);

// The command, printing to `out`, which must outlive it.
cli::Command TokenCommand(std::ostream& out);

}  // namespace zentiq
