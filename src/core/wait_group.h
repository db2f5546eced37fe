// A counter that tasks count down as they complete; Wait() blocks until it
// reaches zero.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zentiq {

class WaitGroup {
 public:
  void Add(int64_t delta) {
    std::lock_guard lock(mutex_);
    count_ += delta;
    if (count_ <= 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  int64_t Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void Wait() const {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace zentiq
