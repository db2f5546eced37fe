// The connections that wait for their opening request (the TLS handshake
// included), oldest first, with two bounds: at most `limit` in all and at
// most `per_source_limit` from one source (an IPv4 address, or an IPv6
// /64 network, which one host usually holds whole). Admitting one more
// closes the oldest beyond either bound (the oldest of the same source
// first), so that slow or flooding clients cannot hold descriptors or
// handshakes without end, and a new client, which sends its request at
// once, still gets in. A source that floods the port thus holds at most
// `per_source_limit` openings (the handshakes it may make the event loops
// compute are bounded by HandshakeBudget); other sources are not crowded
// out by it.
//
// Thread safety: every member may be called from any thread. A closed
// connection is closed through its own RunOn, after Add() has returned;
// one that is gone by then is skipped. Its `crowded_out` flag is set at
// once, so that a loop that has not got to the connection yet can drop it
// without doing its work (a TLS handshake) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/server_connection.h"
#include "server/source_address.h"

namespace zentiq {

class WaitingConnections {
 public:
  using Ticket = uint64_t;

  // `on_closed` is called (without the lock held) for each connection
  // closed to make room.
  WaitingConnections(size_t limit, size_t per_source_limit, std::function<void()> on_closed = {});
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // Runs a step of a connection where its steps run (its event loop).
  using RunOn = std::function<void(std::function<void()>)>;

  // Adds `connection`, whose steps `run_on` runs, as the newest of
  // `source`; closes the oldest beyond the bounds (and sets their flags).
  // Returns the ticket for Remove().
  Ticket Add(std::weak_ptr<ServerConnection> connection, RunOn run_on, const boost::asio::ip::address& source,
             std::shared_ptr<std::atomic<bool>> crowded_out);
  // Forgets a connection that no longer waits; a ticket already closed to
  // make room (or removed) is ignored.
  void Remove(Ticket ticket);
  size_t size() const;

 private:
  struct Entry {
    std::weak_ptr<ServerConnection> connection;
    RunOn run_on;
    SourceKey source;
    std::shared_ptr<std::atomic<bool>> crowded_out;
  };
  // Removes `ticket`'s entry and hands it to `closing`; mutex_ held.
  void EvictLocked(Ticket ticket, std::vector<Entry>& closing);

  const size_t limit_;
  const size_t per_source_limit_;
  const std::function<void()> on_closed_;
  mutable std::mutex mutex_;
  Ticket next_ticket_ = 1;
  std::map<Ticket, Entry> waiting_;  // tickets grow: oldest first
  std::map<SourceKey, std::set<Ticket>> by_source_;
};

}  // namespace zentiq
