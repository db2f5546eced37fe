/*
 * Each function gets its own thread, which stores the first failure under the mutex and cancels
 * the shared context; Wait joins the threads and returns that failure.
 */
#include "core/err_group.h"

namespace zentiq {

ErrGroup::ErrGroup(const Context& parent) : context_(Context::WithCancel(parent)) {}

ErrGroup::~ErrGroup() { (void)Wait(); }

void ErrGroup::Go(std::function<Status()> function) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, function = std::move(function)] {
    Status status = function();
    if (status) return;
    std::lock_guard guard(mutex_);
    if (!first_error_) {
      first_error_ = status.error();
      context_.Cancel();
    }
  });
}

Status ErrGroup::Wait() {
  std::vector<std::thread> threads;
  {
    // The threads are taken out so that joining runs without the mutex, which a failing function
    // needs to record its error.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  context_.Cancel();
  std::lock_guard lock(mutex_);
  if (first_error_) return Fail(*first_error_);
  return {};
}

}  // namespace zentiq
