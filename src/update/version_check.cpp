/*
 * Builds the periodic task, runs a copy of it on a thread, and stops the kept one before joining
 * that thread.
 */
#include "update/version_check.h"

#include "core/logger.h"

namespace zentiq {

VersionCheck::VersionCheck(std::string_view baseUrl, std::string_view currentVersion, std::string_view productName,
                           Duration interval) {
  if (baseUrl.empty()) return;
  Result<Task> task = MakeNewVersionCheckTask(baseUrl, currentVersion, productName, interval);
  if (!task) {
    StandardLogger().Print(task.error().message());
    return;
  }
  task_ = std::move(*task);
  loop_ = std::thread([task = *task_]() mutable { task.Start(); });
}

VersionCheck::~VersionCheck() { Stop(); }

void VersionCheck::Stop() {
  if (!task_) return;
  task_->Stop();
  // A joined thread is no longer joinable, so a second Stop(), such as the destructor's, skips the
  // join.
  if (loop_.joinable()) loop_.join();
}

}  // namespace zentiq
