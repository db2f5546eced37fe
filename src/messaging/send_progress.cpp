/*
 * Asks the kernel how many bytes in a TCP socket's send queue are not yet acknowledged and how
 * many were acknowledged so far; if either call fails, there is no result.
 */
#include "messaging/send_progress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>  // the kernel's tcp_info, which has tcpi_bytes_acked
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zentiq {

std::optional<SendProgress> ReadSendProgress(int fd) {
  int outstanding = 0;
  if (::ioctl(fd, SIOCOUTQ, &outstanding) != 0 || outstanding < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return SendProgress{static_cast<uint64_t>(outstanding), info.tcpi_bytes_acked};
}

}  // namespace zentiq
