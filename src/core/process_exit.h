// The one way the daemon ends its process: at once, without destructors
// or atexit handlers (threads may still use every object), after a hook
// that a service host sets to tell its service manager how the process
// ended.
//
// Thread safety: SetProcessExitHook before other threads may exit;
// ExitProcessNow from any thread.
#pragma once

namespace zentiq {

// Runs just before the process ends, with its exit status; must not exit
// itself. Null: no hook.
using ProcessExitHook = void (*)(int status);

void SetProcessExitHook(ProcessExitHook hook);

// Runs the hook, then ends the process with `status` as std::_Exit does.
[[noreturn]] void ExitProcessNow(int status);

}  // namespace zentiq
