// Sockets on Windows: handles have no per-process limit like descriptors,
// so the spare descriptor only takes and closes the pending connection;
// keep-alive is set with SIO_KEEPALIVE_VALS (the system probes 10 times).
#include "server/socket_system.h"

#include <winsock2.h>
#include <mstcpip.h>


namespace zentiq::socket_system {

void RaiseOpenFileLimit() {}

void PrepareListener(boost::asio::ip::tcp::acceptor& /*acceptor*/, boost::system::error_code& error) { error.clear(); }

void EnableKeepAlive(boost::asio::ip::tcp::socket& socket) {
  tcp_keepalive settings{1, 60'000, 10'000};
  DWORD returned = 0;
  (void)WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
                 nullptr, nullptr);
}

bool OutOfDescriptors(const boost::system::error_code& error) {
  return IsSystemError(error, {WSAEMFILE, WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY});
}

bool ConnectionError(const boost::system::error_code& error) {
  return IsSystemError(error, {WSAECONNABORTED, WSAECONNRESET});
}

SpareDescriptor::SpareDescriptor() = default;

SpareDescriptor::~SpareDescriptor() = default;

void SpareDescriptor::RefuseOne(boost::asio::ip::tcp::acceptor& acceptor) {
  const SOCKET accepted = ::accept(acceptor.native_handle(), nullptr, nullptr);
  if (accepted != INVALID_SOCKET) ::closesocket(accepted);
}

}  // namespace zentiq::socket_system
