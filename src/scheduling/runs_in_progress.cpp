/*
 * Registers each job run under its own number and removes it when its Run object is destroyed,
 * waking waiters when none is left, with one mutex guarding the table and the counter.
 */
#include "scheduling/runs_in_progress.h"

#include <algorithm>

namespace zentiq {

RunsInProgress::Run::~Run() { runs_.End(id_); }

RunsInProgress::Run RunsInProgress::Begin(std::string name) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  running_.emplace(id, std::move(name));
  return Run(*this, id);
}

void RunsInProgress::End(uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
  if (running_.empty()) ended_.notify_all();
}

std::vector<std::string> RunsInProgress::NamesLocked() const {
  std::vector<std::string> names;
  for (const auto& [id, name] : running_) names.push_back(name);
  // The map is in order of start, so the names need sorting; duplicates stay.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> RunsInProgress::Names() const {
  std::lock_guard lock(mutex_);
  return NamesLocked();
}

std::vector<std::string> RunsInProgress::WaitUntilNoneFor(Duration limit) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, limit, [this] { return running_.empty(); });
  return NamesLocked();
}

}  // namespace zentiq
