#include "server/handshake_budget.h"

#include <algorithm>
#include <iterator>

namespace zentiq {
namespace {

constexpr double kSlowestRate = 1.0 / 3600;
// A map of this many sources is swept for full buckets; then at twice
// what was left.
constexpr size_t kFirstPrune = 1024;

}  // namespace

HandshakeBudget::HandshakeBudget(size_t burst, double per_second)
    : burst_(static_cast<double>(std::max<size_t>(burst, 1))),
      per_second_(std::max(per_second, kSlowestRate)),
      regrowth_(std::clamp<Clock::duration>(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second_)),
          std::chrono::milliseconds(1), std::chrono::milliseconds(100))),
      prune_at_(kFirstPrune) {}

bool HandshakeBudget::RegrowLocked(Bucket& bucket, Clock::time_point now) const {
  if (now > bucket.updated) {
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(burst_, bucket.tokens + seconds * per_second_);
    bucket.updated = now;
  }
  return bucket.tokens >= burst_;
}

bool HandshakeBudget::TryTake(const boost::asio::ip::address& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, added] = buckets_.try_emplace(SourceKeyOf(source), Bucket{burst_, now});
  if (!added) RegrowLocked(it->second, now);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  if (added && buckets_.size() >= prune_at_) PruneLocked(now);
  return true;
}

void HandshakeBudget::GiveBack(const boost::asio::ip::address& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = buckets_.find(SourceKeyOf(source));
  if (it == buckets_.end()) return;  // full already
  RegrowLocked(it->second, now);
  it->second.tokens = std::min(burst_, it->second.tokens + 1);
  if (it->second.tokens >= burst_) buckets_.erase(it);
}

void HandshakeBudget::PruneLocked(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = RegrowLocked(it->second, now) ? buckets_.erase(it) : std::next(it);
  }
  prune_at_ = std::max(kFirstPrune, 2 * buckets_.size());
}

size_t HandshakeBudget::sources() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace zentiq
