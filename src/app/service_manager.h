// Tells a service manager (systemd with Type=notify) how the daemon is
// doing. Without a manager ($NOTIFY_SOCKET unset) every call does nothing.
//
// Thread safety: any thread. Blocking: one datagram on a local socket.
#pragma once

namespace zentiq {

// The daemon is up: its server has opened the queue and listens.
void NotifyReady();
// The daemon is shutting down.
void NotifyStopping();

}  // namespace zentiq
