// Cancellation contexts. A Context can be cancelled once; a context made
// with WithCancel ends when its parent ends. Background() is never cancelled.
//
// Thread safety: every member may be called from any thread. Copies share
// one cancellation state.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/duration.h"
#include "core/error.h"

namespace zentiq {

class Context {
 public:
  static Context Background();
  // A child of `parent`: cancelled by its own Cancel() or when `parent` ends.
  static Context WithCancel(const Context& parent);

  // Ends this context and its children. Idempotent; no effect on Background().
  void Cancel() const;
  bool Done() const;
  // "context canceled" once Done(), success before.
  Status Err() const;
  // A token for std::condition_variable_any waits and std::stop_callback.
  std::stop_token StopToken() const;

  // Blocks until the context ends or the deadline passes; true if it ended.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Blocks until the context ends (forever for Background()).
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

inline Error CanceledError() { return Error(ErrorCode::kCanceled, "context canceled"); }

}  // namespace zentiq
