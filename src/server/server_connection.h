// A connection of the message server, as the server sees it when it shuts
// down: something it can close. Registers itself with the server's
// registry for its lifetime.
//
// Thread safety: a connection and its registry live on one event-loop
// thread; the connection is destroyed there too (whatever else holds it
// holds it only on that thread).
#pragma once

#include <exception>
#include <unordered_set>

namespace zentiq {

class ServerConnection;

// The open connections of one server, for Shutdown().
class ConnectionRegistry {
 public:
  void Add(ServerConnection* connection) { connections_.insert(connection); }
  void Remove(ServerConnection* connection) { connections_.erase(connection); }
  // Closes every connection; each ends and removes itself afterwards.
  void CloseAll();

 private:
  std::unordered_set<ServerConnection*> connections_;
};

class ServerConnection {
 public:
  ServerConnection() = default;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  virtual ~ServerConnection() {
    if (registry_ != nullptr) registry_->Remove(this);
  }

  // Joins `registry` until the connection is destroyed.
  void Register(ConnectionRegistry& registry) {
    registry_ = &registry;
    registry.Add(this);
  }

  // Closes the socket: pending operations end with an error, and the
  // connection's coroutines wind down.
  virtual void Close() = 0;

 private:
  ConnectionRegistry* registry_ = nullptr;
};

inline void ConnectionRegistry::CloseAll() {
  // Close() may not remove entries, but copying keeps the walk safe if a
  // later change makes it.
  const std::unordered_set<ServerConnection*> open = connections_;
  for (ServerConnection* connection : open) connection->Close();
}

}  // namespace zentiq

namespace zentiq {

// Completion of a detached connection coroutine: nothing the connections
// do throws on purpose, but an allocation failure must end one connection,
// with a log line, not the server.
void LogUnexpectedEnd(std::exception_ptr error);

}  // namespace zentiq
