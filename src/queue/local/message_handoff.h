// The delivery queue between Queue::Dequeue() and a subscriber's connection:
// a hand-off without a buffer. Send() completes only when the receiver has
// taken the message, and gives up when the receiver goes away (its context
// ends or it calls Close()).
//
//   MessageHandoff handoff(connection_context);
//   // listener thread:  queue.Dequeue(id, handoff);
//   // connection:       if (auto m = handoff.Receive()) Write(m->data);
//   //                   on a failed write: queue.PutBack(id, m->key);
//   // when it ends:     handoff.Close();
//
// Thread safety: every member may be called from any thread. Several
// senders may wait at once; each message is taken by exactly one receive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace zentiq {

// One message on its way to a subscriber.
struct QueuedMessage {
  std::string key;   // the message key, for Queue::PutBack()
  std::string data;  // the body exactly as published
};

class MessageHandoff {
 public:
  // The hand-off gives up waiting senders once `receiver_context` ends.
  explicit MessageHandoff(Context receiver_context = Context::Background());

  MessageHandoff(const MessageHandoff&) = delete;
  MessageHandoff& operator=(const MessageHandoff&) = delete;

  // Blocks until a receiver has taken `message`: success. Gives up and
  // returns "context canceled" (code kCanceled) once the receiver's context
  // has ended, "message hand-off closed" after Close(), or
  // `abandoned_error` once `abandon` is requested (the sender's own way
  // out); the message was then not taken.
  Status Send(QueuedMessage message, std::stop_token abandon = {},
              std::string_view abandoned_error = "message hand-off abandoned");

  // Takes a waiting message without blocking; std::nullopt when none waits.
  std::optional<QueuedMessage> TryReceive();
  // Blocks until a message waits and takes it; std::nullopt once the
  // receiver's context has ended or Close() was called.
  std::optional<QueuedMessage> Receive();

  // `on_ready` is called, from the sender's thread and without any lock of
  // the hand-off held, each time a message starts waiting: for receivers
  // that run an event loop and cannot block in Receive(). Set it before the
  // first Send().
  void SetReadyCallback(std::function<void()> on_ready);

  // The receiver is gone: waiting and later senders give up. Idempotent.
  void Close();

 private:
  bool GivenUpLocked() const;
  // Takes the waiting message, if any and not given up; mutex_ held.
  std::optional<QueuedMessage> TakeLocked();

  const Context receiver_context_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<QueuedMessage> slot_;
  uint64_t offered_ = 0;  // messages placed in the slot so far
  uint64_t taken_ = 0;    // messages taken from the slot so far
  bool closed_ = false;
  std::function<void()> on_ready_;
};

}  // namespace zentiq
