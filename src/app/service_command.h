// The command `service` of a system whose service manager a program
// registers itself with (Windows' Service Control Manager):
//
//   service install [run flags]   registers the service, which runs
//                                 `run [run flags]` unattended
//   service remove                stops the service if it runs, and
//                                 unregisters it
//   service run [run flags]       the service's own command line: what the
//                                 manager starts
//
// The command is hidden from the application's help (a Linux build has no
// such command, and both builds' help is the same); `service --help` shows
// its own. This file holds what does not depend on the system: the words,
// and the quoting of a Windows command line.
//
// Thread safety: used by the main task only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_parser.h"
#include "core/error.h"

namespace zentiq {

struct ServiceActions {
  std::function<Status(const std::vector<std::string>& run_flags)> install;
  std::function<Status()> remove;
  std::function<Status(const std::vector<std::string>& run_flags)> run;
};

// The hidden command, calling `actions` by the first word after it.
// Error: "usage: service install [run flags] | service remove" for no word,
// an unknown one, or words after remove.
cli::Command ServiceCommand(ServiceActions actions);

// `argument` as one argument of a Windows command line, read back as it is
// by CommandLineToArgvW and the C runtime: as it is when it holds no blank
// and no quote, otherwise in quotes, with backslashes doubled before a
// quote and before the closing one.
std::string QuoteWindowsArgument(std::string_view argument);
// The arguments quoted and joined with spaces.
std::string WindowsCommandLine(const std::vector<std::string>& arguments);

// The security identifier of the virtual account "NT SERVICE\<name>" that
// Windows gives the service `name` (ASCII), in its text form: S-1-5-80-
// and the SHA-1 of the upper-cased name in UTF-16LE as five 32-bit
// numbers. Known before the service exists, also where the system cannot
// look it up.
std::string ServiceSid(std::string_view name);

// main's start on a whole command line (args[0] the program), which the
// service's run calls on the service's own thread; returns the exit
// status, if it returns. Set by main.
extern std::function<int(const std::vector<std::string>& args)> runProgram;

}  // namespace zentiq
