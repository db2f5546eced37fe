// Tells a service manager how the daemon is doing: systemd with
// Type=notify on Linux, the Service Control Manager on Windows when the
// process runs as the service (app/windows_service.h). Without a manager
// ($NOTIFY_SOCKET unset; no service) every call does nothing.
//
// Thread safety: any thread. Blocking: one message to the manager.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_parser.h"
#include "core/error.h"

namespace zentiq {

// The daemon is up: its server has opened the queue and listens.
void NotifyReady();
// The daemon is shutting down.
void NotifyStopping();

// How to run the daemon under this system's service manager, for the hint
// shown when standard input is no terminal ("... or <this>").
std::string_view ServiceHowTo();

// Judges a `run` command line (the words after "run") as a start does,
// with its help and usage errors (naming `program`, the program's path);
// succeeds only when the line is accepted.
using RunFlagsCheck = std::function<Status(const std::string& program, const std::vector<std::string>& run_flags)>;

// The command with which the program registers itself with this system's
// service manager, where the program does that itself: `service` on
// Windows (app/service_command.h). None on Linux, where the unit file
// packaging/zentiq.service does it for systemd.
std::optional<cli::Command> ServiceManagerCommand(RunFlagsCheck check_run_flags);

}  // namespace zentiq
