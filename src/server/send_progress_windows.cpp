#include "server/send_progress.h"

// SIO_TCP_INFO came with Windows 10 1703.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

namespace zentiq {

// SIO_TCP_INFO (Windows 10 1703 and later) gives the bytes sent and those
// in flight; the bytes still in the send buffer are not counted, so a
// message counts as acknowledged once nothing sent waits for its
// acknowledgement. Where the call is missing (older systems, wine: it fails
// as an unknown request), everything written counts as acknowledged, as
// send_progress.h says; any other failure (a closed socket) is std::nullopt.
std::optional<SendProgress> ReadSendProgress(int fd) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(fd), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
               nullptr, nullptr) != 0) {
    const int error = WSAGetLastError();
    if (error == WSAEOPNOTSUPP || error == WSAEINVAL) return SendProgress{true, 0};
    return std::nullopt;
  }
  if (returned < sizeof info) return SendProgress{true, 0};
  const uint64_t acknowledged = info.BytesOut >= info.BytesInFlight ? info.BytesOut - info.BytesInFlight : 0;
  return SendProgress{info.BytesInFlight == 0, acknowledged};
}

}  // namespace zentiq
