// The wake-ups of one event loop's idle subscriber connections, run a few
// at a time. A batch published to thousands of subscribers wakes them all
// at once, and each woken connection encrypts and writes its copy of the
// batch before it yields; were every wake-up posted straight to the loop,
// an accept, a /healthz request or a handshake arriving meanwhile would
// wait behind all of those writes. Run in slices, with the loop's own turn
// (its socket events, its timers) between two slices, such an arrival
// waits for about one slice.
//
// A slice is sized by time: the queue measures how long the last one took
// to run, with the deliveries it woke, and sizes the next one to take
// about kWakeSliceTime, so that quick plain writes go many at a time and
// TLS writes a few.
//
// Order: wake-ups run in the order they were posted.
//
// Thread safety: Post() from any thread; the wake-ups run on the loop's
// thread. The loop must outlive the queue's last posted slice (it does:
// the queue belongs to the loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/io_context.hpp>

namespace zentiq {

// How long a slice of wake-ups, with the writes they start, should take.
inline constexpr std::chrono::microseconds kWakeSliceTime{2000};
// Bounds of the number of wake-ups per slice.
inline constexpr size_t kFewestWakesPerSlice = 4;
inline constexpr size_t kMostWakesPerSlice = 1024;

class WakeQueue {
 public:
  // `first_slice` wake-ups make the first slice of a burst.
  explicit WakeQueue(boost::asio::io_context& loop, size_t first_slice = 16)
      : loop_(loop), slice_(first_slice) {}
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // Queues `wake` to run on the loop, after those queued before it. It
  // must not throw.
  void Post(std::function<void()> wake);

 private:
  using Clock = std::chrono::steady_clock;

  // Runs the next slice, and posts the one after it, if any.
  void RunSlice();

  boost::asio::io_context& loop_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;  // guarded by mutex_
  bool slice_posted_ = false;                  // guarded by mutex_
  // On the loop's thread: the size of the next slice, and when the last
  // one of this burst began (none: the burst has just begun).
  size_t slice_;
  Clock::time_point last_slice_began_{};
};

}  // namespace zentiq
