/*
 * Passes messages one at a time through a single slot, and reports a send as successful only once
 * its message has been taken. Each offer gets the next ticket and each take raises a second
 * counter, so a sender waits until that counter reaches its ticket. All waits share one condition
 * variable, and closing or the end of the receiver's context ends them.
 */
#include "messaging/message_handoff.h"

#include <utility>

namespace zentiq {

MessageHandoff::MessageHandoff(Context receiver_context)
    : receiver_context_(std::move(receiver_context)) {}

bool MessageHandoff::GivenUpLocked() const { return closed_ || receiver_context_.Done(); }

Status MessageHandoff::Send(QueuedMessage message) {
  const std::stop_token receiver_gone = receiver_context_.StopToken();
  std::function<void()> on_ready;
  uint64_t ticket = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, receiver_gone, [&] { return closed_ || !slot_; });
    if (GivenUpLocked()) return Fail(closed_ ? Error("message hand-off closed") : CanceledError());
    slot_ = std::move(message);
    ticket = ++offered_;
    on_ready = on_ready_;
    changed_.notify_all();
  }
  // Called without the mutex held, so the callback may itself call TryReceive(), which locks it.
  if (on_ready) on_ready();

  std::unique_lock lock(mutex_);
  changed_.wait(lock, receiver_gone, [&] { return closed_ || taken_ >= ticket; });
  // Tested before closure, so a message taken just before Close() counts as sent. For ticket 3,
  // taken_ at 3 means success and 2 means it still waits.
  if (taken_ >= ticket) return {};
  // Not taken: the slot still holds this sender's message.
  slot_.reset();
  changed_.notify_all();
  return Fail(closed_ ? Error("message hand-off closed") : CanceledError());
}

std::optional<QueuedMessage> MessageHandoff::TakeLocked() {
  if (!slot_ || GivenUpLocked()) return std::nullopt;
  std::optional<QueuedMessage> message = std::move(slot_);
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
