// The wake-ups of one event loop's idle subscriber connections, run a few
// at a time. A batch published to thousands of subscribers wakes them all
// at once, and each woken connection encrypts and writes its copy of the
// batch before it yields; were every wake-up posted straight to the loop,
// an accept, a /healthz request or a handshake arriving meanwhile would
// wait behind all of those writes. Run in slices, with the loop's own turn
// (its socket events, its timers) between two slices, such an arrival
// waits for about one slice.
//
// Order: wake-ups run in the order they were posted.
//
// Thread safety: Post() from any thread; the wake-ups run on the loop's
// thread. The loop must outlive the queue's last posted slice (it does:
// the queue belongs to the loop).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/io_context.hpp>

namespace zentiq {

// Wake-ups per slice: each may write a whole batch, so a slice costs a few
// milliseconds at most.
inline constexpr size_t kWakeSlice = 16;

class WakeQueue {
 public:
  explicit WakeQueue(boost::asio::io_context& loop, size_t slice = kWakeSlice) : loop_(loop), slice_(slice) {}
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // Queues `wake` to run on the loop, after those queued before it. It
  // must not throw.
  void Post(std::function<void()> wake);

 private:
  // Runs the next slice, and posts the one after it, if any.
  void RunSlice();

  boost::asio::io_context& loop_;
  const size_t slice_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;  // guarded by mutex_
  bool slice_posted_ = false;                  // guarded by mutex_
};

}  // namespace zentiq
