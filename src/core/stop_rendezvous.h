// The stop signal of a loop that runs in a task of its own: Send() hands the
// loop a stop request and returns once the loop has taken it, so that the
// caller knows the loop is over (a loop busy with work takes it when that
// work is done).
//
// Send() never blocks when no loop is running: before the loop begins, the
// request is kept and the loop takes it at its first wait; after the loop
// has ended, Send() returns at once. Send() may be called any number of times.
//
// Thread safety: one loop at a time; Send() from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zentiq {

class StopRendezvous {
 public:
  // Sender side.
  void Send();

  // Loop side: BeginLoop() before the first wait, EndLoop() when leaving
  // the loop for any reason (it releases every waiting sender).
  void BeginLoop();
  void EndLoop();
  // Waits until a stop request arrives (then takes it and returns true) or
  // until `deadline` passes (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // The same with a wall-clock deadline. The wait follows changes of the
  // wall clock: it ends once the clock reads `deadline`, also when the clock
  // was set forward while waiting.
  bool WaitUntil(std::chrono::system_clock::time_point deadline);
  // Waits for a stop request with no deadline, then takes it.
  void Wait();
  // Takes a pending stop request without waiting; true if there was one.
  bool TryTake();

 private:
  bool TakeLocked();
  template <typename Deadline>
  bool WaitUntilDeadline(Deadline deadline);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool requested_ = false;
  bool taken_ = false;
};

}  // namespace zentiq
