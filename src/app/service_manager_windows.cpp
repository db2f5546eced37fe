// The service manager on Windows: the Service Control Manager, when the
// process runs as the service; a console program has none to tell.
#include "app/service_manager.h"

#include "app/service_command.h"
#include "app/windows_service.h"

namespace zentiq {

void NotifyReady() { windows_service::ReportRunning(); }

void NotifyStopping() { windows_service::ReportStopping(); }

std::string_view ServiceHowTo() {
  return "install the Windows service with \"zentiq.exe service install\" and the flags of run (see "
         "\"Running it as a Windows service\" in README.txt)";
}

std::optional<cli::Command> ServiceManagerCommand(RunFlagsCheck check_run_flags) {
  return ServiceCommand({
      .install = [check_run_flags](const std::vector<std::string>& run_flags) -> Status {
        if (Status accepted = check_run_flags(windows_service::ThisProgram(), run_flags); !accepted) return accepted;
        return windows_service::Install(run_flags);
      },
      .remove = [] { return windows_service::Remove(); },
      .run = [](const std::vector<std::string>& run_flags) { return windows_service::Run(run_flags); },
  });
}

}  // namespace zentiq
