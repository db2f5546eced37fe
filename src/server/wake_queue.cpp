#include "server/wake_queue.h"

#include <algorithm>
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
  // The time since the last slice began is what that slice cost the loop:
  // its wake-ups, the deliveries they resumed, and the loop's own turn.
  const Clock::time_point now = Clock::now();
  if (last_slice_began_ != Clock::time_point{}) {
    const auto took = std::max<Clock::duration>(now - last_slice_began_, std::chrono::microseconds(1));
    const double scale = std::chrono::duration<double>(kWakeSliceTime) / took;
    slice_ = std::clamp(static_cast<size_t>(static_cast<double>(slice_) * std::clamp(scale, 0.5, 2.0)),
                        kFewestWakesPerSlice, kMostWakesPerSlice);
  }
  last_slice_began_ = now;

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
      last_slice_began_ = {};  // the next burst is timed afresh
      return;
    }
  }
  // Behind the deliveries this slice resumed, and behind the loop's next
  // look at its sockets.
  boost::asio::post(loop_, [this] { RunSlice(); });
}

}  // namespace zentiq
