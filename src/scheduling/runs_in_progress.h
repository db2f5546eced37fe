// Keeps count of the job runs going on right now, by name, so that a
// stopping daemon can wait for them and say which ones it cut off.
//
//   RunsInProgress runs;
//   { auto run = runs.Begin("ifa_nominations"); d.Run(ctx); }  // in each job
//   std::vector<std::string> cut = runs.WaitUntilNoneFor(60 * kSecond);
//
// Ownership: every Run must end before its RunsInProgress is destroyed.
// Thread safety: every member may be called from any thread. Blocking:
// only WaitUntilNoneFor().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/duration.h"

namespace zentiq {

class RunsInProgress {
 public:
  // One run: counted from Begin() until it is destroyed.
  class Run {
   public:
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

   private:
    friend class RunsInProgress;
    Run(RunsInProgress& runs, uint64_t id) : runs_(runs), id_(id) {}
    RunsInProgress& runs_;
    const uint64_t id_;
  };

  RunsInProgress() = default;
  RunsInProgress(const RunsInProgress&) = delete;
  RunsInProgress& operator=(const RunsInProgress&) = delete;

  // A run of `name` begins now.
  [[nodiscard]] Run Begin(std::string name);

  // The names of the runs in progress, in order of name (a name twice when
  // two of its runs overlap).
  std::vector<std::string> Names() const;

  // Blocks until no run is in progress or `limit` has passed; gives the
  // names of the runs still in progress then (empty when all have ended).
  std::vector<std::string> WaitUntilNoneFor(Duration limit);

 private:
  std::vector<std::string> NamesLocked() const;
  void End(uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::string> running_;
};

}  // namespace zentiq
