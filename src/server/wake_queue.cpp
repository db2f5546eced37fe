#include "server/wake_queue.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace zentiq {

void WakeQueue::Post(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(wake));
    if (slice_posted_) return;
    slice_posted_ = true;
  }
  boost::asio::post(loop_, [this] { RunSlice(); });
}

void WakeQueue::RunSlice() {
  std::vector<std::function<void()>> slice;
  slice.reserve(slice_);
  {
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && slice.size() < slice_) {
      slice.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
  }
  for (auto& wake : slice) wake();
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      slice_posted_ = false;
      return;
    }
  }
  // Behind the handlers this slice made ready, and behind the loop's next
  // look at its sockets.
  boost::asio::post(loop_, [this] { RunSlice(); });
}

}  // namespace zentiq
