// Zentiq: extracts interconnector nominations from the RNP service, stores
// them in PostgreSQL and publishes them to WebSocket subscribers.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "core/build_settings.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "update/update_service.h"
#include "update/version_check.h"

namespace {

// Ends the process through the logger's fatal path when `status` failed:
// `message` (which ends in ": ") immediately followed by the error's text.
void ExitIfError(const zentiq::Status& status, std::string_view message) {
  if (!status) zentiq::StandardLogger().Fatal(std::string(message) + status.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zentiq;

  downloadUpdateIfAvailable = OfferUpdateIfAvailable;
  WaitGroup cliWaitGroup;
  Cli cli = GenerateCliApp(build::kVersion, build::AppServiceBaseUrl(), build::kProductName, cliWaitGroup);
  cliWaitGroup.Add(1);

  const Status ran = cli.App.Run(std::vector<std::string>(argv, argv + argc));
  if (!ran && ran.error().Is(ErrorCode::kExit)) {
    std::cout.flush();
    std::cerr << ran.error().message() << '\n';
    std::cerr.flush();
    std::_Exit(ran.error().exit_status());
  }
  ExitIfError(ran, "Error running CLI App: ");
  if (cliWaitGroup.Count() != 0) return 0;  // only help was shown

  // Stopped when main returns, after the stops arranged below it.
  VersionCheck latestUpdateCheckTask(cli.Config->AppServiceBaseUrl, cli.Config->Version, cli.Config->ProductName);

  return 0;
}
