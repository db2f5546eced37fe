// Looks at the socket of a libpq connection without libpq: whether the
// server closed an idle session, and a bounded wait for the socket. One
// file per system (pg_socket_posix.cpp, pg_socket_windows.cpp).
//
// Thread safety: a connection is used by one thread at a time.
#pragma once

#include <chrono>

#include "etl/loading/pg_handles.h"

namespace zentiq::pg {

// Whether an idle connection was closed meanwhile: the server restarted,
// the backend was terminated, or keep-alive gave up on it. Sessions use no
// TLS, so the socket carries the protocol's messages as they are. An idle
// session expects none; an error report (the FATAL a closing backend sends
// last) or the end of the stream means the server has closed it. Looks
// without reading anything.
bool ClosedWhileIdle(PGconn* connection);

// Waits until the socket of `connection` is readable (and, with
// `writable`, writable as well, either one ending the wait); false once
// `deadline` has passed. A failing wait counts as ready: libpq then
// reports the socket's error.
bool WaitForSocket(PGconn* connection, bool writable, std::chrono::steady_clock::time_point deadline);

}  // namespace zentiq::pg
