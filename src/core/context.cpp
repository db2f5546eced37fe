/*
 * Passes cancellation down a tree of contexts: each child holds a stop callback on its parent's
 * token that stops the child's own source, so a request never travels upward.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace zentiq {

namespace {
struct RequestStop {
  std::stop_source source;
  // request_stop() is not const, so it runs on a copy, which shares the original's stop state.
  void operator()() const noexcept { std::stop_source(source).request_stop(); }
};
}  // namespace

struct Context::State {
  std::stop_source source;
  // Forwards the parent's cancellation; declared last so it is released first.
  std::optional<std::stop_callback<RequestStop>> parent_link;
};

Context Context::Background() {
  static const auto state = [] {
    auto s = std::make_shared<State>();
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(state);
}

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  // If the parent has already ended, the callback runs inside emplace() and the child starts out
  // cancelled.
  state->parent_link.emplace(parent.StopToken(), RequestStop{state->source});
  return Context(std::move(state));
}

void Context::Cancel() const {
  if (state_->source.stop_possible()) state_->source.request_stop();
}

bool Context::Done() const { return state_->source.stop_requested(); }

Status Context::Err() const {
  if (Done()) return Fail(CanceledError());
  return {};
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait itself yields false and Done() tells cancellation
  // from timeout.
  return wake.wait_until(lock, StopToken(), deadline, [] { return false; }) || Done();
}

void Context::Wait() const {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, StopToken(), [] { return false; });
  // A token that can never stop returns at once: block for good.
  while (!Done()) wake.wait(lock);
}

}  // namespace zentiq
