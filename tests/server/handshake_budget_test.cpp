#include "server/handshake_budget.h"

#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace zentiq {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

// A source that leaves its handshakes unfinished gets its burst, then one
// per regrowth; one that completes them gets its tokens back at once; other
// sources are not touched by either.
TEST(HandshakeBudget, UnfinishedHandshakesAreBoundedCompletedOnesAreNot) {
  HandshakeBudget budget(3, 100);  // a token grows back every 10 ms
  const auto flooder = make_address("192.0.2.7");
  const auto t0 = HandshakeBudget::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.TryTake(flooder, t0)) << i;
  EXPECT_FALSE(budget.TryTake(flooder, t0));
  EXPECT_FALSE(budget.TryTake(flooder, t0 + 9ms));
  EXPECT_TRUE(budget.TryTake(flooder, t0 + 10ms));
  EXPECT_FALSE(budget.TryTake(flooder, t0 + 10ms));
  EXPECT_EQ(budget.regrowth(), 10ms);

  // Another source has its whole burst, and completing gives each back.
  const auto subscriber = make_address("192.0.2.8");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(budget.TryTake(subscriber, t0)) << i;
    budget.GiveBack(subscriber, t0);
  }
  EXPECT_EQ(budget.sources(), 1u);  // a full bucket is forgotten

  // Once grown back, the flooder is forgotten too.
  EXPECT_TRUE(budget.TryTake(flooder, t0 + 1s));
  budget.GiveBack(flooder, t0 + 1s);
  EXPECT_EQ(budget.sources(), 0u);
}

// Sources are counted as WaitingConnections counts them: an IPv6 /64 is
// one source, and an IPv4-mapped address is its IPv4 address.
TEST(HandshakeBudget, AddressesOfOneSourceShareItsTokens) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
  };
  const auto now = HandshakeBudget::Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    HandshakeBudget budget(1, 1);
    ASSERT_TRUE(budget.TryTake(make_address(c.first), now));
    EXPECT_EQ(budget.TryTake(make_address(c.second), now), !c.shared) << c.first << " " << c.second;
  }
}

}  // namespace
}  // namespace zentiq
