// Zentiq as a Windows service: what the command `service` does
// (app/service_command.h) on the Service Control Manager, and the service
// status that the daemon's progress reports (app/service_manager.h).
//
// The service "Zentiq" runs `zentiq.exe service run [run flags]` as the
// virtual account NT SERVICE\Zentiq, started automatically (delayed, after
// the network is up) and restarted 5 s after a failure, as
// packaging/zentiq.service does under systemd. It reads the database
// password from %ProgramData%\Zentiq\db-password (ZENTIQ_DB_PASSWORD_FILE
// names another file), a folder that install makes readable by the service,
// SYSTEM and Administrators only, and the private-file check refuses the
// file if anybody else may read it. Its log lines go to
// %USERPROFILE%\Zentiq\zentiq.log of the service account (the folder of its
// queue), appended.
//
// Thread safety: Install, Remove and Run from the main task; the reports
// from any thread. Blocking: Remove waits for a running service to stop
// (at most kStopWait); Run does not return while the service runs.
#pragma once

#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace zentiq::windows_service {

inline constexpr const char* kName = "Zentiq";
inline constexpr Duration kStopWait = 90 * kSecond;

// Registers the service to run `run` with `run_flags` (already judged by
// the caller) and makes the password folder; prints what was done and
// what to do next on standard output. Errors name the step, with the
// system's text ("the service Zentiq is installed already ..." when it is).
Status Install(const std::vector<std::string>& run_flags);

// Stops the service if it runs (waiting at most kStopWait) and
// unregisters it; the password folder and the queue stay. Error when it
// is not installed or cannot be stopped.
Status Remove();

// Connects the process to the Service Control Manager as the service and
// runs runProgram(program, "run", run_flags...) on the service's thread,
// with the log, the password file and the status reports set up; the
// process ends there, after reporting STOPPED with its exit status.
// Error when the process was not started by the manager (as from a
// console).
Status Run(const std::vector<std::string>& run_flags);

// The path of this program's file.
std::string ThisProgram();

// The daemon serves (RUNNING) / is stopping (STOP_PENDING). Nothing when
// the process does not run as a service.
void ReportRunning();
void ReportStopping();

}  // namespace zentiq::windows_service
