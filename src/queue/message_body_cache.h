// Message bodies read from the message store, shared while they are in use:
// connections that deliver the same message at the same time hold one copy
// of it instead of one each. A body is forgotten once its last holder drops
// it. Message keys are never reused, so a kept body is never out of date.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zentiq {

using MessageBody = std::shared_ptr<const std::string>;

class MessageBodyCache {
 public:
  // The body of `key` while somebody holds it, else nullptr.
  MessageBody Find(std::string_view key);
  // Shares `body` as the body of `key`; if another thread kept one first,
  // that one is returned instead.
  MessageBody Keep(std::string_view key, std::string body);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void SweepLocked();

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<const std::string>, Hash, std::equal_to<>> bodies_;
  size_t sweep_at_ = 64;
};

}  // namespace zentiq
