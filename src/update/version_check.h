// The periodic new-version check of the running daemon, owned by main:
//
//   VersionCheck latestUpdateCheckTask(config.AppServiceBaseUrl, config.Version, config.ProductName);
//
// The constructor builds the task through the slot MakeNewVersionCheckTask
// (update_service.h) and runs its loop on a thread of its own; the
// destructor stops the task and joins the thread, so declaring the object
// before the cron runner's stop guard makes it stop after the runner.
//
// Thread safety: construct and destroy on one thread. Blocking: the
// destructor waits for a check in progress (at most the request's limits).
#pragma once

#include <optional>
#include <string_view>
#include <thread>

#include "core/duration.h"
#include "scheduling/task.h"
#include "update/update_service.h"

namespace zentiq {

class VersionCheck {
 public:
  // Starts the check every `interval`, the first one `interval` from now.
  // With an empty `baseUrl` (no update service) nothing starts: the
  // start-up offer has already logged that. A task that cannot be built
  // is logged and nothing starts.
  VersionCheck(std::string_view baseUrl, std::string_view currentVersion, std::string_view productName,
               Duration interval = kNewVersionCheckInterval);
  // Stops the task (after a check in progress) and joins its thread;
  // idempotent.
  ~VersionCheck();
  void Stop();

  VersionCheck(const VersionCheck&) = delete;
  VersionCheck& operator=(const VersionCheck&) = delete;

 private:
  std::optional<Task> task_;
  std::thread loop_;
};

}  // namespace zentiq
