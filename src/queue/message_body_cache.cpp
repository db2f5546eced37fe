#include "queue/message_body_cache.h"

#include <algorithm>

namespace zentiq {

MessageBody MessageBodyCache::Find(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = bodies_.find(key);
  return it == bodies_.end() ? nullptr : it->second.lock();
}

MessageBody MessageBodyCache::Keep(std::string_view key, std::string body) {
  std::lock_guard lock(mutex_);
  auto [it, added] = bodies_.try_emplace(std::string(key));
  if (MessageBody kept = it->second.lock()) return kept;
  auto shared = std::make_shared<const std::string>(std::move(body));
  it->second = shared;
  if (bodies_.size() >= sweep_at_) SweepLocked();
  return shared;
}

// Drops the entries nobody holds; runs when the map has doubled since the
// last sweep, so its cost is spread over the insertions.
void MessageBodyCache::SweepLocked() {
  std::erase_if(bodies_, [](const auto& entry) { return entry.second.expired(); });
  sweep_at_ = std::max<size_t>(64, 2 * bodies_.size());
}

}  // namespace zentiq
