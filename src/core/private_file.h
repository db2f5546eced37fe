// A secret file that only its owner may read (a password, subscriber
// tokens, a TLS key), read with the checks that keep a secret from being
// taken from a file others can read or replace.
//
// Thread safety: a plain function. Blocking: reads one small file; never
// waits for a writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

// The whole content of the file at `path`. It must be a regular file (a
// FIFO or device is refused at once, without waiting for a writer) of at
// most `limit` bytes (a whole number of KiB) that nobody but its owner may
// access: judged by its ACL when it has one (a named entry for the owner,
// or entries that the ACL's mask cancels, grant nobody else anything), by
// its mode bits otherwise. A file in $CREDENTIALS_DIRECTORY, where systemd
// puts a service's credentials with an owner and ACL of its choosing (0400
// plus an ACL for the service's user since systemd 254), is taken as it is.
// On Windows, besides the owner, SYSTEM, the Administrators group and the
// account this process runs as (a service's own account, when an
// administrator owns its password file) may read it.
// Errors, with `what` naming the file (such as "token file") and the path
// quoted:
//   <what> "<path>": <system text>           it cannot be opened or read
//   <what> "<path>" is not a regular file
//   <what> "<path>" has group or world access; permissions should be u=rw (0600) or less
//   <what> "<path>" has an access control list that cannot be read
//   <what> "<path>" is larger than <limit / 1024> KiB
// An empty file is not an error here. The content never appears in an error.
Result<std::string> ReadPrivateFile(const std::string& path, std::string_view what, size_t limit);

}  // namespace zentiq
