// Runs functions on threads of their own; the first one to fail cancels the
// group's context, and Wait() returns that first error.
//
// Thread safety: Go() and Wait() may be called from any thread, but every
// Go() must happen before Wait() starts. The destructor waits.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zentiq {

class ErrGroup {
 public:
  explicit ErrGroup(const Context& parent = Context::Background());
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;
  ~ErrGroup();

  // Cancelled by the first failing function, by Wait()'s end, or by the parent.
  const Context& context() const { return context_; }

  void Go(std::function<Status()> function);
  // Blocks until every function has returned; gives the first error.
  Status Wait();

 private:
  Context context_;
  std::mutex mutex_;
  std::optional<Error> first_error_;
  std::vector<std::thread> threads_;
};

}  // namespace zentiq
