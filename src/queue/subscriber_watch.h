// Wake-up calls for consumers that wait for their subscriber queue to
// receive a key, so that an idle consumer needs no polling.
//
//   WatchId id = watch.Add("app-1", [](WatchId fired) { /* post a wake-up */ });
//   ... a producer appends to app-1's queue and calls watch.Notify("app-1"),
//   which calls the function once and forgets it ...
//   watch.Remove(id);  // when the consumer goes away first
//
// A watch fires at most once. Every watch of a subscriber id fires on the
// next Notify() of that id; consumers that share an id compete for the key
// afterwards.
//
// Thread safety: every member may be called from any thread. The functions
// run on the thread that calls Notify(), under the registry's lock: they
// must be quick and must not call back into the registry (posting to an
// event loop is the intended use). Once Remove() has returned, its function
// is neither running nor called later.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zentiq {

using WatchId = uint64_t;

class SubscriberWatch {
 public:
  // Registers `on_key` for the next key that reaches `subscriberId`'s
  // queue; it is called with the id Add() returned. Ids are never reused.
  WatchId Add(std::string_view subscriberId, std::function<void(WatchId)> on_key);
  // Forgets the watch if it has not fired. Unknown ids are ignored.
  void Remove(WatchId id);
  // Fires and forgets every watch of the given ids.
  void Notify(std::string_view subscriberId);
  void Notify(std::span<const std::string> subscriberIds);

 private:
  struct Entry {
    WatchId id;
    std::function<void(WatchId)> on_key;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void NotifyLocked(std::string_view subscriberId);

  std::mutex mutex_;
  WatchId next_id_ = 1;
  std::unordered_map<std::string, std::vector<Entry>, Hash, std::equal_to<>> by_subscriber_;
  std::unordered_map<WatchId, std::string> subscriber_of_;
};

}  // namespace zentiq
