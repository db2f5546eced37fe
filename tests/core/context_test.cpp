/*
 * Checks how cancellation spreads through a tree of contexts and how ErrGroup builds on it.
 * Cancelling ends a context and its descendants but leaves its parent running, and waits return
 * true when the context ended and false when the deadline passed first. An ErrGroup owns a context
 * that ends on the first failed task or when Wait returns, so its tasks can watch it to stop
 * early.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/err_group.h"

namespace zentiq {
namespace {

TEST(Context, ChildrenEndWithTheirParentButNotTheOtherWay) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithCancel(child);

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());

  // The first child has already ended, so a fresh one is needed to show the parent's own cancel
  // reaching down.
  Context sibling = Context::WithCancel(parent);
  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().error().message(), "context canceled");
  EXPECT_TRUE(sibling.Err().error().Is(ErrorCode::kCanceled));
  EXPECT_TRUE(Context::WithCancel(parent).Done());  // born from an ended parent
}

// The background context is the root: Cancel has no effect on it, Err holds no error, and a timed
// wait runs to its deadline.
TEST(Context, BackgroundCannotBeCancelled) {
  Context background = Context::Background();
  background.Cancel();
  EXPECT_FALSE(background.Done());
  EXPECT_TRUE(background.Err().has_value());
  EXPECT_FALSE(background.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  // The thread captures a copy of ctx, so the wait below succeeds only if copies share one state.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  ctx.Wait();  // already ended: returns at once
}

TEST(ErrGroup, FirstErrorCancelsTheGroupAndIsReturned) {
  ErrGroup group;
  std::atomic<bool> saw_cancel{false};
  group.Go([&]() -> Status {
    // Failing after the cancel makes the order certain: "first" is recorded before "second"
    // however the threads are scheduled.
    saw_cancel = group.context().WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return Fail("second");
  });
  group.Go([]() -> Status { return Fail("first"); });
  Status result = group.Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "first");
  EXPECT_TRUE(saw_cancel);
}

TEST(ErrGroup, SuccessLeavesNoErrorAndEndsTheContextOnWait) {
  Context parent = Context::WithCancel(Context::Background());
  ErrGroup group(parent);
  std::atomic<int> runs{0};
  for (int i = 0; i < 4; ++i) group.Go([&]() -> Status { ++runs; return {}; });
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(runs, 4);
  EXPECT_TRUE(group.context().Done());
  EXPECT_FALSE(parent.Done());
}

}  // namespace
}  // namespace zentiq
