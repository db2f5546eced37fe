// A connection of the message server, as the server sees it when it shuts
// down: something it can close. Registers itself with the server's
// registry for its lifetime.
//
// Thread safety: on the server's event-loop thread only.
#pragma once

#include <cstddef>
#include <exception>
#include <list>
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

  // Called by WaitingConnections when it closes this connection to make
  // room: the connection's handle is gone from the list.
  virtual void Evicted() {}

 private:
  ConnectionRegistry* registry_ = nullptr;
};

// The connections that wait for their opening request, oldest first, with
// a bound: admitting one more than `limit` closes the oldest, so that slow
// clients cannot hold descriptors without end, and a new client (a real
// subscriber, which sends its request at once) still gets in.
class WaitingConnections {
 public:
  using Handle = std::list<ServerConnection*>::iterator;

  explicit WaitingConnections(size_t limit) : limit_(limit) {}

  // Adds `connection` as the newest; closes and forgets the oldest ones
  // beyond the limit. Returns the handle for Remove().
  Handle Add(ServerConnection* connection);
  // Forgets a connection that no longer waits. The handle must come from
  // Add() and not have been removed or evicted (see Evicted()).
  void Remove(Handle handle) { waiting_.erase(handle); }
  size_t size() const { return waiting_.size(); }

 private:
  size_t limit_;
  std::list<ServerConnection*> waiting_;
};

inline void ConnectionRegistry::CloseAll() {
  // Close() may not remove entries, but copying keeps the walk safe if a
  // later change makes it.
  const std::unordered_set<ServerConnection*> open = connections_;
  for (ServerConnection* connection : open) connection->Close();
}

}  // namespace zentiq

namespace zentiq {

inline WaitingConnections::Handle WaitingConnections::Add(ServerConnection* connection) {
  waiting_.push_back(connection);
  const Handle added = std::prev(waiting_.end());
  while (waiting_.size() > limit_) {
    ServerConnection* oldest = waiting_.front();
    waiting_.pop_front();
    oldest->Evicted();
    oldest->Close();
  }
  return added;
}

// Completion of a detached connection coroutine: nothing the connections
// do throws on purpose, but an allocation failure must end one connection,
// with a log line, not the server.
void LogUnexpectedEnd(std::exception_ptr error);

}  // namespace zentiq
