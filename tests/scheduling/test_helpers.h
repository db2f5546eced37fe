// Helpers for tests of loops that run in threads of their own.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "support/fake_clock.h"

namespace zentiq::testing {

// Counts runs of a job. Jobs may outlive the test body, so share it through
// a shared_ptr.
class RunCounter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++runs_;
    changed_.notify_all();
  }
  int Runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // Blocks until at least `n` runs; false after kPatience.
  bool AwaitRuns(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return runs_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
};

// Runs `loop` in a thread of its own and, when destroyed (also after a
// failed assertion), calls `stop` and joins it.
class LoopThread {
 public:
  LoopThread(std::function<void()> loop, std::function<void()> stop)
      : stop_(std::move(stop)), thread_(std::move(loop)) {}
  ~LoopThread() { StopAndJoin(); }

  void StopAndJoin() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::jthread thread_;
};

}  // namespace zentiq::testing
