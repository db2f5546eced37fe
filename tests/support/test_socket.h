// Plain TCP sockets of the tests, as POSIX and Winsock spell them.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zentiq::testing {

#ifdef _WIN32
using TestSocket = SOCKET;
using TestSocketLength = int;
inline constexpr TestSocket kNoTestSocket = INVALID_SOCKET;
// Starts Winsock once for the process.
inline TestSocket NewTestSocket() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}
inline void CloseTestSocket(TestSocket s) { ::closesocket(s); }
#else
using TestSocket = int;
using TestSocketLength = socklen_t;
inline constexpr TestSocket kNoTestSocket = -1;
inline TestSocket NewTestSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void CloseTestSocket(TestSocket s) { ::close(s); }
#endif

}  // namespace zentiq::testing
