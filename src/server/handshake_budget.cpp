/*
 * Stores one time per source instead of a token count: a take moves it one interval later, a
 * give-back one earlier, and passing time refills the bucket without a timer. Sources whose time
 * has passed count as full, so their entries can be dropped.
 */
#include "server/handshake_budget.h"

#include <algorithm>

namespace zentiq {
namespace {

constexpr double kSlowestRate = 1.0 / 3600;
// A map of this many sources is swept for full buckets; then at twice
// what was left.
constexpr size_t kFirstPrune = 1024;

}  // namespace

// With burst 64 and 100 per second, interval_ is 10 ms and burst_span_ 630 ms; the one-tick
// minimum keeps huge rates from rounding interval_ to zero.
HandshakeBudget::HandshakeBudget(size_t burst, double per_second)
    : interval_(std::max<Clock::duration>(
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / std::max(per_second, kSlowestRate))),
          Clock::duration(1))),
      burst_span_(interval_ * static_cast<Clock::rep>(std::max<size_t>(burst, 1) - 1)),
      regrowth_(std::clamp<Clock::duration>(interval_, std::chrono::milliseconds(1), std::chrono::milliseconds(100))),
      prune_at_(kFirstPrune) {}

bool HandshakeBudget::TryTake(const boost::asio::ip::address& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, added] = full_at_.try_emplace(SourceKeyOf(source), now);
  Clock::time_point& full_at = it->second;
  if (full_at < now) full_at = now;
  // With burst 3 and 10 ms intervals, simultaneous takes find 0, 10 and 20 ms missing and pass;
  // the fourth finds 30 and fails.
  if (full_at - now > burst_span_) return false;  // not one whole token left
  full_at += interval_;
  if (added && full_at_.size() >= prune_at_) PruneLocked(now);
  return true;
}

void HandshakeBudget::GiveBack(const boost::asio::ip::address& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = full_at_.find(SourceKeyOf(source));
  if (it == full_at_.end()) return;  // full already
  it->second -= interval_;
  if (it->second <= now) full_at_.erase(it);
}

void HandshakeBudget::PruneLocked(Clock::time_point now) {
  std::erase_if(full_at_, [now](const auto& bucket) { return bucket.second <= now; });
  // Doubling spaces out the full scans: 1500 sources left means the next at 3000.
  prune_at_ = std::max(kFirstPrune, 2 * full_at_.size());
}

size_t HandshakeBudget::sources() const {
  std::lock_guard lock(mutex_);
  return full_at_.size();
}

}  // namespace zentiq
