/*
 * Passes one message at a time from a blocked sender to a receiver through a single slot. A sender
 * waits for the slot to be free, fills it, runs the ready callback and waits again for a receive
 * to empty it. Closing, the end of the receiver's context or the sender's own stop request cuts
 * both waits short. Slot, counters and closed flag are guarded by one mutex, and one condition
 * variable tells both sides of their changes.
 */
#include "queue/local/message_handoff.h"

#include <utility>

namespace zentiq {

MessageHandoff::MessageHandoff(Context receiver_context)
    : receiver_context_(std::move(receiver_context)) {}

bool MessageHandoff::GivenUpLocked() const { return closed_ || receiver_context_.Done(); }

Status MessageHandoff::Send(QueuedMessage message, std::stop_token abandon, std::string_view abandoned_error) {
  const std::stop_token receiver_gone = receiver_context_.StopToken();
  // Wakes the waits below when the sender is told to give up; taking the
  // mutex first means the wake-up cannot fall between test and wait.
  std::stop_callback wake_on_abandon(abandon, [this] {
    // Runs inside the constructor if the stop was already requested, so Send() must not hold
    // mutex_ when it sets this up.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  auto given_up = [&]() -> std::optional<Error> {
    if (closed_) return Error("message hand-off closed");
    if (receiver_context_.Done()) return CanceledError();
    if (abandon.stop_requested()) return Error(std::string(abandoned_error));
    return std::nullopt;
  };

  std::function<void()> on_ready;
  uint64_t ticket = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, receiver_gone, [&] { return !slot_ || given_up(); });
    if (std::optional<Error> error = given_up()) return Fail(std::move(*error));
    slot_ = std::move(message);
    ticket = ++offered_;
    // Copied under the lock but called after it, so that the callback can itself call
    // TryReceive().
    on_ready = on_ready_;
    changed_.notify_all();
  }
  if (on_ready) on_ready();

  std::unique_lock lock(mutex_);
  changed_.wait(lock, receiver_gone, [&] { return taken_ >= ticket || given_up(); });
  if (taken_ >= ticket) return {};
  // Not taken: the slot still holds this sender's message.
  slot_.reset();
  changed_.notify_all();
  return Fail(given_up().value_or(CanceledError()));
}

std::optional<QueuedMessage> MessageHandoff::TakeLocked() {
  if (!slot_ || GivenUpLocked()) return std::nullopt;
  std::optional<QueuedMessage> message = std::move(slot_);
  // A moved-from optional still counts as full; without the reset, senders would not see a free
  // slot.
  slot_.reset();
  ++taken_;
  changed_.notify_all();
  return message;
}

std::optional<QueuedMessage> MessageHandoff::TryReceive() {
  std::lock_guard lock(mutex_);
  return TakeLocked();
}

std::optional<QueuedMessage> MessageHandoff::Receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, receiver_context_.StopToken(), [&] { return closed_ || slot_.has_value(); });
  return TakeLocked();
}

void MessageHandoff::SetReadyCallback(std::function<void()> on_ready) {
  std::lock_guard lock(mutex_);
  on_ready_ = std::move(on_ready);
}

void MessageHandoff::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace zentiq
