/*
 * Asks the operating system directly about a connection's socket, by peek or poll, and leaves
 * every byte in place for libpq.
 */
#include "etl/loading/pg_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "etl/loading/pg.h"

namespace zentiq::pg {

bool ClosedWhileIdle(PGconn* connection) {
  char first = 0;
  const ssize_t n = ::recv(PQsocket(connection), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return first == 'E';
  if (n == 0) return true;
  // Nothing pending or an interrupted call leaves the session open; other socket errors count as
  // closed.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool WaitForSocket(PGconn* connection, bool writable, std::chrono::steady_clock::time_point deadline) {
  pollfd watched{PQsocket(connection), static_cast<short>(POLLIN | (writable ? POLLOUT : 0)), 0};
  while (true) {
    // Rounding up turns 0.3 ms left into a 1 ms poll instead of an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

}  // namespace zentiq::pg
