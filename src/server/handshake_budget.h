// The TLS handshakes of each source (SourceKeyOf) that the message
// server's loops work on: a source has `burst` tokens, which grow back at
// `per_second`. A handshake takes one before the server computes its part
// (a key exchange and a signature), and gives it back once the client has
// completed it. One that the client never completes keeps its token.
//
// A client that sends ClientHellos on new connections and nothing more
// pays nothing for each, while the server would pay a key exchange and a
// signature; with the budget such a source gets `burst` handshakes, then
// `per_second`, however many connections it opens, and the loops stay free
// for everyone else. A client that completes its handshakes does its own
// share of the cryptography, and is not slowed down: its tokens come back
// at once.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "server/source_address.h"

namespace zentiq {

class HandshakeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `burst` is at least 1; `per_second` is above 0 (smaller values are
  // taken as one per hour).
  HandshakeBudget(size_t burst, double per_second);
  HandshakeBudget(const HandshakeBudget&) = delete;
  HandshakeBudget& operator=(const HandshakeBudget&) = delete;

  // Takes one token of `source` if it has one (true); false means the
  // handshake waits, and asks again after regrowth().
  bool TryTake(const boost::asio::ip::address& source, Clock::time_point now = Clock::now());

  // Gives back the token of a handshake of `source` that the client
  // completed.
  void GiveBack(const boost::asio::ip::address& source, Clock::time_point now = Clock::now());

  // How long one token takes to grow back (at least 1 ms, at most 100 ms).
  Clock::duration regrowth() const { return regrowth_; }

  // The sources that lack tokens (only they are kept).
  size_t sources() const;

 private:
  // Forgets the buckets that are full again, once there are many. mutex_
  // held.
  void PruneLocked(Clock::time_point now);

  // A bucket is kept as the time it will be full again: it lacks one token
  // for every interval_ until then.
  const Clock::duration interval_;
  const Clock::duration burst_span_;  // (burst - 1) intervals: the most a take may find missing
  const Clock::duration regrowth_;
  mutable std::mutex mutex_;
  std::map<SourceKey, Clock::time_point> full_at_;
  size_t prune_at_;
};

}  // namespace zentiq
