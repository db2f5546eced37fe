// What the server asks of the system about its sockets, one file per
// system (socket_system_posix.cpp, socket_system_windows.cpp): the limit
// of open descriptors, how a listening socket takes its port, TCP
// keep-alive, the spare descriptor that lets a
// server out of descriptors refuse a connection, and which accept errors
// are which. Internal to zentiq_server.
//
// Thread safety: plain functions; a SpareDescriptor is used by the
// accepting loop only.
#pragma once

#include <algorithm>
#include <initializer_list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zentiq::socket_system {

// Whether `error` is one of the system's error numbers `numbers`, compared
// directly: the accept checks run when the process may have no descriptor
// left, and need nothing from it.
inline bool IsSystemError(const boost::system::error_code& error, std::initializer_list<int> numbers) {
  if (error.category() != boost::system::system_category()) return false;
  return std::find(numbers.begin(), numbers.end(), error.value()) != numbers.end();
}

// Lets the process hold as many connections as the system allows it.
void RaiseOpenFileLimit();

// Readies the open, not yet bound `acceptor` so that a restarted server
// binds its port at once although connections of the one before still
// wait out TCP's TIME_WAIT, and never shares a port another socket holds:
// SO_REUSEADDR on POSIX; nothing on Windows, whose default binds past
// TIME_WAIT already and whose SO_REUSEADDR would let two sockets share an
// active port. Errors go to `error`.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

// Notices a vanished peer within about two minutes instead of hours.
void EnableKeepAlive(boost::asio::ip::tcp::socket& socket);

// An accept failed for want of descriptors or memory: the server refuses a
// pending connection and goes on.
bool OutOfDescriptors(const boost::system::error_code& error);
// An accept failed because of the connection itself (the peer gave up
// before it was taken): nothing to do but take the next.
bool ConnectionError(const boost::system::error_code& error);

// A descriptor kept in reserve: when accepts fail for want of descriptors,
// it is given up for a moment to take one pending connection and close it
// at once, so that the client is refused instead of waiting in the backlog.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Takes one pending connection of `acceptor` and closes it.
  void RefuseOne(boost::asio::ip::tcp::acceptor& acceptor);

 private:
  int descriptor_ = -1;
};

}  // namespace zentiq::socket_system
