#include "server/wake_queue.h"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace zentiq {
namespace {

// What else the loop has to do (here a handler posted after the wake-ups)
// runs after the first slice, not after every wake-up; the wake-ups keep
// their order across slices.
TEST(WakeQueue, OtherWorkOfTheLoopRunsBetweenSlicesAndWakeUpsKeepTheirOrder) {
  boost::asio::io_context loop;
  WakeQueue wakes(loop, 4);
  std::vector<std::string> ran;
  for (int i = 0; i < 10; ++i) wakes.Post([&ran, i] { ran.push_back(std::to_string(i)); });
  boost::asio::post(loop, [&ran] { ran.push_back("other"); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "2", "3", "other", "4", "5", "6", "7", "8", "9"}));

  // Once drained, the next wake-up starts a slice of its own.
  ran.clear();
  loop.restart();
  wakes.Post([&ran] { ran.push_back("later"); });
  loop.run();
  EXPECT_EQ(ran, std::vector<std::string>{"later"});
}

// Wake-ups posted from other threads while the loop runs its slices all
// run, each once, in the order each thread posted them.
TEST(WakeQueue, WakeUpsFromOtherThreadsEachRunOnceInTheirThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  boost::asio::io_context loop;
  auto work = boost::asio::make_work_guard(loop);
  std::thread runner([&loop] { loop.run(); });
  WakeQueue wakes(loop);
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop only
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&wakes, &seen, t] {
      for (int i = 0; i < kEach; ++i) wakes.Post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (std::thread& poster : posters) poster.join();
  wakes.Post([&work] { work.reset(); });  // the last one: every other ran before it
  runner.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

}  // namespace
}  // namespace zentiq
