// libpq makes its sockets non-blocking on Windows, so a peek that finds
// nothing answers WSAEWOULDBLOCK at once.
#include "etl/loading/pg_socket.h"

#include <winsock2.h>

#include <algorithm>
#include <cstdint>

#include "etl/loading/pg.h"

namespace zentiq::pg {

bool ClosedWhileIdle(PGconn* connection) {
  char first = 0;
  const int n = ::recv(static_cast<SOCKET>(PQsocket(connection)), &first, 1, MSG_PEEK);
  if (n > 0) return first == 'E';
  if (n == 0) return true;
  const int error = WSAGetLastError();
  return error != WSAEWOULDBLOCK && error != WSAEINTR;
}

bool WaitForSocket(PGconn* connection, bool writable, std::chrono::steady_clock::time_point deadline) {
  WSAPOLLFD watched{static_cast<SOCKET>(PQsocket(connection)),
                    static_cast<SHORT>(POLLRDNORM | (writable ? POLLWRNORM : 0)), 0};
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::WSAPoll(&watched, 1, static_cast<INT>(std::min<int64_t>(left.count(), 60'000)));
    if (ready != 0) return true;  // ready, or failed: libpq reports the error
  }
}

}  // namespace zentiq::pg
