/*
 * Keeps a window of recent messages in two views that share the same objects: a deque in sequence
 * order, and per type a map by sequence. Add() appends to both and DropOldest() removes from both,
 * so they and the byte count stay in step. Next() answers from the type maps, Find() from the
 * deque.
 */
#include "queue/jetstream/message_index.h"

#include <algorithm>

namespace zentiq {

void MessageIndex::Reset(uint64_t first) {
  order_.clear();
  by_type_.clear();
  bytes_ = 0;
  first_ = std::max<uint64_t>(first, 1);
  // The floor of 1 above keeps this from wrapping: Reset(0) gives first 1, last 0.
  last_ = first_ - 1;
}

void MessageIndex::Add(StreamMessagePtr message) {
  if (message->sequence <= last_) return;
  last_ = message->sequence;
  bytes_ += message->body->size();
  by_type_[message->type].emplace(message->sequence, message);
  order_.push_back(std::move(message));
  while (bytes_ > max_bytes_ && order_.size() > 1) DropOldest();
}

void MessageIndex::DropOldest() {
  const StreamMessagePtr& oldest = order_.front();
  bytes_ -= oldest->body->size();
  if (const auto type = by_type_.find(oldest->type); type != by_type_.end()) {
    type->second.erase(oldest->sequence);
    if (type->second.empty()) by_type_.erase(type);
  }
  // Must precede pop_front(), since `oldest` refers to the deque's own element.
  first_ = oldest->sequence + 1;
  order_.pop_front();
}

void MessageIndex::DropPublishedBefore(int64_t published_ns) {
  while (!order_.empty() && order_.front()->published_ns < published_ns) DropOldest();
}

StreamMessagePtr MessageIndex::Next(const SubscriptionRecord& types, uint64_t after) const {
  StreamMessagePtr best;
  for (const auto& [type, since] : types) {
    const auto messages = by_type_.find(type);
    if (messages == by_type_.end()) continue;
    // Strictly greater than both bounds: after 10 and since 15, sequence 16 is the earliest match.
    const auto next = messages->second.upper_bound(std::max(after, since));
    if (next == messages->second.end()) continue;
    if (best == nullptr || next->first < best->sequence) best = next->second;
  }
  return best;
}

StreamMessagePtr MessageIndex::Find(uint64_t sequence) const {
  if (order_.empty() || sequence < order_.front()->sequence || sequence > last_) return nullptr;
  const auto found = std::lower_bound(order_.begin(), order_.end(), sequence,
                                      [](const StreamMessagePtr& m, uint64_t s) { return m->sequence < s; });
  return found != order_.end() && (*found)->sequence == sequence ? *found : nullptr;
}

}  // namespace zentiq
