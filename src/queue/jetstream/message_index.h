// The recent messages of the stream as one daemon follows it: every
// message from where the daemon began following, each body held once and
// shared by every subscriber it goes to. A subscriber's next message is a
// lookup here; what lies before first() is read from the stream instead.
//
// Bounded: past `max_bytes` of bodies the oldest messages are dropped
// (first() moves on), and messages older than the time to live are
// dropped by DropPublishedBefore().
//
// Thread safety: none; the queue guards it with its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "queue/jetstream/jetstream_naming.h"
#include "queue/message_body_cache.h"

namespace zentiq {

struct StreamMessage {
  uint64_t sequence = 0;
  std::string type;
  int64_t published_ns = 0;
  MessageBody body;  // never null
};
using StreamMessagePtr = std::shared_ptr<const StreamMessage>;

class MessageIndex {
 public:
  explicit MessageIndex(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Forgets everything: the index covers the stream from `first` on.
  void Reset(uint64_t first);
  // The next message in stream order; one not after last() is ignored.
  // Sequences the stream skipped (none for a stream that deletes nothing)
  // simply hold nothing.
  void Add(StreamMessagePtr message);
  // Drops the messages published before `published_ns`.
  void DropPublishedBefore(int64_t published_ns);

  // The index knows every message from first() to last(); first() > last()
  // while it holds none yet.
  uint64_t first() const { return first_; }
  uint64_t last() const { return last_; }

  // The first message after sequence `after` whose type is in `types` and
  // whose sequence is after the type's own start there; nullptr if the
  // index holds none. Only messages from first() on are looked at.
  StreamMessagePtr Next(const SubscriptionRecord& types, uint64_t after) const;
  // The message `sequence`, if the index holds it.
  StreamMessagePtr Find(uint64_t sequence) const;

  size_t size() const { return order_.size(); }

 private:
  void DropOldest();

  size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t first_ = 1;
  uint64_t last_ = 0;
  std::deque<StreamMessagePtr> order_;
  std::map<std::string, std::map<uint64_t, StreamMessagePtr>, std::less<>> by_type_;
};

}  // namespace zentiq
