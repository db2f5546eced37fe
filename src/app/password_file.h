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

// The file's content up to its first line break (CR or LF). The file must
// be a regular file (a FIFO or device is refused at once, without waiting
// for a writer) of at most 64 KiB that nobody but its owner may access:
// judged by its ACL when it has one (a named entry for the owner, or
// entries that the ACL's mask cancels, grant nobody else anything), by its
// mode bits otherwise. A file in $CREDENTIALS_DIRECTORY, where systemd puts
// a service's credentials with an owner and ACL of its choosing (0400 plus
// an ACL for the service's user since systemd 254), is taken as it is.
// Errors, with the path quoted:
//   password file "<path>": <system text>           it cannot be opened or read
//   password file "<path>" is not a regular file
//   password file "<path>" has group or world access; permissions should be u=rw (0600) or less
//   password file "<path>" has an access control list that cannot be read
//   password file "<path>" is larger than 64 KiB
//   password file "<path>" is empty                 nothing before the first line break
// The password itself never appears in an error.
Result<std::string> ReadPasswordFile(const std::string& path);

// The whole content of a secret file that only its owner may access, with
// the checks of ReadPasswordFile and its errors, in which "password file"
// is replaced by `what` (such as "token file") and 64 KiB by `limit`
// (a whole number of KiB). An empty file is not an error here.
Result<std::string> ReadPrivateFile(const std::string& path, std::string_view what, size_t limit);

}  // namespace zentiq
