/*
 * Gives the start-up slots defaults that do nothing, since calling an empty std::function would
 * throw, and runs the update offer.
 */
#include "app/startup.h"

namespace zentiq {

UpdateOffer downloadUpdateIfAvailable = [](CustomTerminal&, const VelnorArgs&) -> Status { return {}; };
UpdateNotice reportUpdateIfAvailable = [](const VelnorArgs&) -> Status { return {}; };
StartNotice announceStart = [] {};

Status StartupChecks(CustomTerminal& terminal, const VelnorArgs& args) {
  return downloadUpdateIfAvailable(terminal, args);
}

}  // namespace zentiq
