#include "server/send_progress.h"

#include <linux/tcp.h>  // the kernel's tcp_info, which has the byte counts
#include <netinet/in.h>
#include <sys/socket.h>

namespace zentiq {

std::optional<SendProgress> ReadSendProgress(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Nothing waits to be sent, and no sent segment waits for its
  // acknowledgement.
  const bool all_acknowledged = info.tcpi_notsent_bytes == 0 && info.tcpi_unacked == 0;
  return SendProgress{all_acknowledged, info.tcpi_bytes_acked};
}

}  // namespace zentiq
