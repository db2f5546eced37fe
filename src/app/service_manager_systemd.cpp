// The service manager on Linux: systemd's notification socket.
#include "app/service_manager.h"

#include <systemd/sd-daemon.h>

namespace zentiq {

// Failures are not reported: a manager that cannot be told waits for its
// own start-up time limit, which is the right outcome for a lost message.
void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

std::string_view ServiceHowTo() {
  return "run the zentiq service under systemd with the unit packaging/zentiq.service (see \"Running as a "
         "service\" in the README)";
}

// systemd starts the program from its unit file.
std::optional<cli::Command> ServiceManagerCommand(RunFlagsCheck) { return std::nullopt; }

}  // namespace zentiq
