// The service manager on Windows: a console program has none to tell; the
// Service Control Manager's reports belong to the service mode.
#include "app/service_manager.h"

namespace zentiq {

void NotifyReady() {}

void NotifyStopping() {}

}  // namespace zentiq
