#include "server/server_loops.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace zentiq {
namespace {

// The most connections handed to one loop in a row while it has not yet
// picked up the first: a flood's cost of posts shrinks as much, and the
// connections still spread over every loop.
constexpr size_t kLongestRun = 16;

}  // namespace

size_t ServerThreadCount(size_t requested) {
  if (requested == 0) {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kDefaultServerThreadsCap);
  }
  return std::min(requested, kMaxServerThreads);
}

ServerLoop::ServerLoop(boost::asio::thread_pool& store_worker, MessageQueue& queue)
    : confirms_(io_, store_worker, queue) {}

void ServerLoop::Deliver(std::function<void()> work) {
  bool first = false;
  {
    std::lock_guard lock(mailbox_mutex_);
    first = mailbox_.empty();
    mailbox_.push_back(std::move(work));
  }
  if (!first) return;  // the post of the earlier work runs this too
  boost::asio::post(io_, [this] {
    std::vector<std::function<void()>> delivered;
    {
      std::lock_guard lock(mailbox_mutex_);
      delivered.swap(mailbox_);
    }
    for (const auto& work : delivered) work();
  });
}

bool ServerLoop::has_mail() {
  std::lock_guard lock(mailbox_mutex_);
  return !mailbox_.empty();
}

void ServerLoop::CloseAll() {
  stopping_ = true;
  connections_.CloseAll();
}

ServerLoops::ServerLoops(size_t count, boost::asio::thread_pool& store_worker, MessageQueue& queue) {
  count = std::max<size_t>(count, 1);
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<ServerLoop>(store_worker, queue));
}

ServerLoops::~ServerLoops() { Join(); }

ServerLoop& ServerLoops::Next() {
  ServerLoop& last = *loops_[(next_ + loops_.size() - 1) % loops_.size()];
  if (run_ > 0 && run_ < kLongestRun && last.has_mail()) {
    ++run_;
    return last;
  }
  ServerLoop& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  run_ = 1;
  return loop;
}

void ServerLoops::Start() {
  for (size_t i = 0; i < loops_.size(); ++i) {
    work_.emplace_back(boost::asio::make_work_guard(loops_[i]->io()));
    threads_.emplace_back([&io = loops_[i]->io()] { io.run(); });
  }
}

void ServerLoops::CloseAll() {
  for (const auto& loop : loops_) boost::asio::post(loop->io(), [&loop = *loop] { loop.CloseAll(); });
}

void ServerLoops::Join() {
  for (auto& work : work_) work.reset();
  for (std::thread& thread : threads_) thread.join();
  work_.clear();
  threads_.clear();
}

}  // namespace zentiq
