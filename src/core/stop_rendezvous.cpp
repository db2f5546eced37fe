/*
 * Passes a stop request from senders to a loop through three flags under one mutex, with one
 * condition variable waking both sides. A sender sets requested_ and waits; the loop's taking
 * methods end in TakeLocked, which trades requested_ for taken_ and wakes the senders.
 */
#include "core/stop_rendezvous.h"

namespace zentiq {

void StopRendezvous::Send() {
  std::unique_lock lock(mutex_);
  // taken_ is never cleared, so one object serves one stop and later calls return here.
  if (taken_) return;
  requested_ = true;
  changed_.notify_all();
  // Without a running loop this returns at once and leaves requested_ set for the first wait.
  changed_.wait(lock, [this] { return taken_ || !running_; });
}

void StopRendezvous::BeginLoop() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

void StopRendezvous::EndLoop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  changed_.notify_all();
}

// The caller must hold mutex_.
bool StopRendezvous::TakeLocked() {
  if (!requested_) return false;
  requested_ = false;
  taken_ = true;
  changed_.notify_all();
  return true;
}

template <typename Deadline>
bool StopRendezvous::WaitUntilDeadline(Deadline deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return requested_; });
  return TakeLocked();
}

bool StopRendezvous::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  return WaitUntilDeadline(deadline);
}

// std::condition_variable waits for a system_clock deadline on the C
// library's realtime clock, which follows clock changes.
bool StopRendezvous::WaitUntil(std::chrono::system_clock::time_point deadline) {
  return WaitUntilDeadline(deadline);
}

void StopRendezvous::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return requested_; });
  TakeLocked();
}

bool StopRendezvous::TryTake() {
  std::lock_guard lock(mutex_);
  return TakeLocked();
}

}  // namespace zentiq
