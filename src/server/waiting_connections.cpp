/*
 * Holds each waiting connection in two indexes under one mutex: a map by ticket, whose first entry
 * is the oldest, and a set of tickets per source. A ticket is in both or in neither, and a
 * source's set goes when it empties. Add inserts first, then evicts down to the bounds, and tells
 * the evicted connections only after unlocking.
 */
#include "server/waiting_connections.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zentiq {

// Bounds are at least 1; with 0, Add would evict the very connection it had just added.
WaitingConnections::WaitingConnections(size_t limit, size_t per_source_limit, std::function<void()> on_closed)
    : limit_(std::max<size_t>(limit, 1)),
      per_source_limit_(std::max<size_t>(per_source_limit, 1)),
      on_closed_(std::move(on_closed)) {}

WaitingConnections::Ticket WaitingConnections::Add(std::weak_ptr<ServerConnection> connection,
                                                   RunOn run_on, const boost::asio::ip::address& source,
                                                   std::shared_ptr<std::atomic<bool>> crowded_out) {
  std::vector<Entry> closing;
  Ticket ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    const SourceKey key = SourceKeyOf(source);
    waiting_.emplace(ticket, Entry{std::move(connection), std::move(run_on), key, std::move(crowded_out)});
    std::set<Ticket>& same_source = by_source_[key];
    // With a per-source limit of 2 and tickets 4 and 7 waiting, adding 9 evicts 4. The set never
    // empties in this loop, so the reference stays valid.
    same_source.insert(ticket);
    while (same_source.size() > per_source_limit_) EvictLocked(*same_source.begin(), closing);
    while (waiting_.size() > limit_) EvictLocked(waiting_.begin()->first, closing);
  }
  // Runs without the lock, so a callback or Close() may call Remove() without deadlock.
  for (Entry& entry : closing) {
    if (on_closed_) on_closed_();
    entry.run_on([weak = std::move(entry.connection)] {
      if (const auto oldest = weak.lock()) oldest->Close();
    });
  }
  return ticket;
}

void WaitingConnections::EvictLocked(Ticket ticket, std::vector<Entry>& closing) {
  const auto it = waiting_.find(ticket);
  if (it == waiting_.end()) return;
  if (it->second.crowded_out) it->second.crowded_out->store(true, std::memory_order_relaxed);
  const auto source = by_source_.find(it->second.source);
  source->second.erase(ticket);
  if (source->second.empty()) by_source_.erase(source);
  closing.push_back(std::move(it->second));
  waiting_.erase(it);
}

void WaitingConnections::Remove(Ticket ticket) {
  std::lock_guard lock(mutex_);
  const auto it = waiting_.find(ticket);
  if (it == waiting_.end()) return;
  const auto source = by_source_.find(it->second.source);
  source->second.erase(ticket);
  if (source->second.empty()) by_source_.erase(source);
  waiting_.erase(it);  // holds only a weak reference: destroys nothing but the entry
}

size_t WaitingConnections::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace zentiq
