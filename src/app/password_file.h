// The database password of a daemon that runs without a terminal (under a
// service manager): read from a file that only its owner may read, as
// libpq requires of its own password file.
//
// Thread safety: a plain function. Blocking: reads one small file; never
// waits for a writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

// The environment variable that names the password file and, when set to
// a non-empty value, makes the daemon run without a terminal.
inline constexpr std::string_view kPasswordFileVariable = "ZENTIQ_DB_PASSWORD_FILE";

// The file named by kPasswordFileVariable; std::nullopt when it is unset
// or empty.
std::optional<std::string> PasswordFileFromEnvironment();

// The file's content up to its first line break (CR or LF), read with
// ReadPrivateFile() and its checks (at most 64 KiB, owner only).
// Errors, with the path quoted:
//   password file "<path>": <system text>           it cannot be opened or read
//   password file "<path>" is not a regular file
//   password file "<path>" has group or world access; permissions should be u=rw (0600) or less
//   password file "<path>" has an access control list that cannot be read
//   password file "<path>" is larger than 64 KiB
//   password file "<path>" is empty                 nothing before the first line break
// The password itself never appears in an error.
Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace zentiq
