/*
 * The hook sits in an atomic pointer, so an exiting thread loads it once and tests and calls the
 * same value.
 */
#include "core/process_exit.h"

#include <atomic>
#include <cstdlib>

namespace zentiq {
namespace {

std::atomic<ProcessExitHook> g_hook{nullptr};

}  // namespace

void SetProcessExitHook(ProcessExitHook hook) { g_hook = hook; }

void ExitProcessNow(int status) {
  if (ProcessExitHook hook = g_hook.load(); hook != nullptr) hook(status);
  std::_Exit(status);
}

}  // namespace zentiq
