// The current user's home directory.
//
// Thread safety: safe to call from any thread as long as no thread changes
// the environment at the same time.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace zentiq {

// $HOME when it is set and not empty; otherwise the home directory of the
// user database entry of the process's real user. Fails with "$HOME is not
// defined" when neither gives one.
Result<std::filesystem::path> UserHomeDir();

}  // namespace zentiq
