#include "core/stop_rendezvous.h"

namespace zentiq {

void StopRendezvous::Send() {
  std::unique_lock lock(mutex_);
  if (taken_) return;
  requested_ = true;
  changed_.notify_all();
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

bool StopRendezvous::TakeLocked() {
  if (!requested_) return false;
  requested_ = false;
  taken_ = true;
  changed_.notify_all();
  return true;
}

bool StopRendezvous::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return requested_; });
  return TakeLocked();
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
