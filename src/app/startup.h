// The start-up check that runs before the password prompt.
#pragma once

#include <functional>
#include <string>

#include "app/custom_terminal.h"
#include "core/error.h"

namespace zentiq {

// What the start-up check knows of the running program.
struct VelnorArgs {
  std::string Version;
  std::string ProductName;
  std::string AppServiceBaseUrl;
};

// The start-up update offer: may ask the operator through the terminal and
// fails when the start must not go on (an update was downloaded, or the
// dialogue failed). Process-wide slot, swapped by tests and filled by the
// update service; the default does nothing and succeeds.
using UpdateOffer = std::function<Status(CustomTerminal&, const VelnorArgs&)>;
extern UpdateOffer downloadUpdateIfAvailable;

// The start-up update check of a daemon without a terminal: it cannot ask,
// so it may only report a newer release, and fails when the start must not
// go on. Process-wide slot, filled by the update service; the default does
// nothing and succeeds.
using UpdateNotice = std::function<Status(const VelnorArgs&)>;
extern UpdateNotice reportUpdateIfAvailable;

// What the daemon says first once it knows it will start (the command line
// is accepted, the terminal or the password file is there), before any
// question or update check. Process-wide slot, filled by main; the default
// says nothing.
using StartNotice = std::function<void()>;
extern StartNotice announceStart;

// Calls the function held in downloadUpdateIfAvailable and returns its result unchanged.
Status StartupChecks(CustomTerminal& terminal, const VelnorArgs& args);

}  // namespace zentiq
