/*
 * Wraps the POSIX calls around accepting connections: it raises the descriptor limit, sorts system
 * errors into shortages and failures of a single connection, and holds one descriptor in reserve
 * so that a pending connection can be accepted and closed when none are left.
 */
#include "server/socket_system.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zentiq::socket_system {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // A process may raise its soft limit up to the hard one without privileges; if that fails, the
  // old limit stays.
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}

void EnableKeepAlive(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  // Idle and interval are in seconds: a peer that vanishes from an idle connection is given up
  // after about 60 + 6 * 10 = 120 s.
  const int idle = 60, interval = 10, count = 6;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool OutOfDescriptors(const boost::system::error_code& error) {
  return IsSystemError(error, {EMFILE, ENFILE, ENOBUFS, ENOMEM});
}

bool ConnectionError(const boost::system::error_code& error) {
  return IsSystemError(error, {ECONNABORTED, ECONNRESET, EPROTO});
}

SpareDescriptor::SpareDescriptor() : descriptor_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SpareDescriptor::~SpareDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void SpareDescriptor::RefuseOne(boost::asio::ip::tcp::acceptor& acceptor) {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  const int accepted = ::accept(acceptor.native_handle(), nullptr, nullptr);
  if (accepted >= 0) ::close(accepted);
  // A failed open leaves -1, which the destructor and the check above take to mean that nothing is
  // held.
  descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace zentiq::socket_system
