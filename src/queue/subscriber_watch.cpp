/*
 * Keeps two maps in step under one mutex: subscriber to its waiting entries, and watch id back to
 * subscriber, so removal by id searches one list only. Firing or removing a watch takes it out of
 * both.
 */
#include "queue/subscriber_watch.h"

namespace zentiq {

WatchId SubscriberWatch::Add(std::string_view subscriberId, std::function<void(WatchId)> on_key) {
  std::lock_guard lock(mutex_);
  const WatchId id = next_id_++;
  auto [it, added] = by_subscriber_.try_emplace(std::string(subscriberId));
  it->second.push_back(Entry{id, std::move(on_key)});
  subscriber_of_.emplace(id, it->first);
  return id;
}

void SubscriberWatch::Remove(WatchId id) {
  std::lock_guard lock(mutex_);
  const auto owner = subscriber_of_.find(id);
  if (owner == subscriber_of_.end()) return;
  const auto entries = by_subscriber_.find(owner->second);
  // Comes after the lookup above, which still reads the subscriber id through `owner`.
  subscriber_of_.erase(owner);
  if (entries == by_subscriber_.end()) return;
  std::erase_if(entries->second, [id](const Entry& entry) { return entry.id == id; });
  // Dropping emptied lists keeps the map free of idle subscribers, which the early return in the
  // span Notify() relies on.
  if (entries->second.empty()) by_subscriber_.erase(entries);
}

void SubscriberWatch::NotifyLocked(std::string_view subscriberId) {
  const auto entries = by_subscriber_.find(subscriberId);
  if (entries == by_subscriber_.end()) return;
  // Taken out before the calls, so an id repeated in one Notify() fires nothing twice.
  std::vector<Entry> fired = std::move(entries->second);
  by_subscriber_.erase(entries);
  for (Entry& entry : fired) {
    subscriber_of_.erase(entry.id);
    entry.on_key(entry.id);
  }
}

void SubscriberWatch::Notify(std::string_view subscriberId) {
  std::lock_guard lock(mutex_);
  NotifyLocked(subscriberId);
}

void SubscriberWatch::Notify(std::span<const std::string> subscriberIds) {
  std::lock_guard lock(mutex_);
  if (by_subscriber_.empty()) return;
  for (const std::string& subscriberId : subscriberIds) NotifyLocked(subscriberId);
}

}  // namespace zentiq
