/*
 * Pins down how a context ends and how that ending travels: by explicit cancel or by deadline,
 * down to children but not back up to the parent. WithCancel and WithTimeout hand back a context
 * together with its cancel function; the tests end one context and check Err, Cause and callbacks
 * on the related ones. Waits are bounded by limits far longer than the deadlines, so a slow
 * machine passes while a missed wake-up fails.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrov::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // A stop token without stop_possible tells waiting code that no stop request can come.
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(ContextTest, CancelReachesChildrenAndGrandchildren) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  // An hour is far beyond the test's run, so an ended grandchild must be the work of the cancel
  // two levels up.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  // Has a root of its own, to show that a cancel stays within its tree.
  auto [sibling, cancel_sibling] = WithCancel(Context());
  EXPECT_FALSE(grandchild.Err());
  cancel();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  EXPECT_FALSE(sibling.Err());
  cancel();  // second call is harmless
  cancel_child();
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  cancel_child();
}

TEST(ContextTest, DeadlineWithCause) {
  Error timeout = Error::New("操作超时");
  auto [ctx, cancel] = WithTimeout(Context(), 30ms, timeout);
  auto start = Clock::now();
  // Asks for 10s, but the context ends after 30ms, so the sleep must return early with the
  // context's error.
  Error slept = ctx.Sleep(10s);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Is(slept, ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  // Err tells how the context ended, Cause why: here the caller's own error passed to WithTimeout.
  EXPECT_TRUE(Is(ctx.Cause(), timeout));
  cancel();
  // An explicit cancel after the deadline changes nothing.
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, ParentDeadlineCausePassesToChildren) {
  Error timeout = Error::New("收集超时");
  auto [parent, cancel] = WithTimeout(Context(), 20ms, timeout);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // The child asked for an hour, but the parent's earlier deadline wins.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  (void)child.Sleep(10s);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(child.Cause(), timeout));
  cancel();
  cancel_child();
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  // With no cause given, Cause falls back to the same error as Err.
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded()));
  cancel();
}

TEST(ContextTest, CancelCause) {
  Error why = Error::New("用户取消");
  auto [ctx, cancel] = WithCancelCause(Context());
  cancel(why);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(ctx.Cause(), why));
}

TEST(ContextTest, WithoutCancelSurvivesParentCancel) {
  auto [parent, cancel] = WithTimeout(Context(), 1h);
  // Sheds both the cancel and the deadline of the parent, yet can still be given a new limit, as
  // the 15s one below.
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  auto [logout, cancel_logout] = WithTimeout(detached, 15s);
  EXPECT_FALSE(logout.Err());
  cancel_logout();
}

TEST(ContextTest, AfterFuncFiresOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  // Atomic, as the callback may run on either of the two threads that race to cancel.
  std::atomic<int> fired{0};
  auto stop = AfterFunc(ctx, [&] { fired++; });
  EXPECT_EQ(fired.load(), 0);
  std::thread a([&] { cancel(); });
  std::thread b([&] { cancel(); });
  a.join();
  b.join();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(stop());  // already ran
}

TEST(ContextTest, AfterFuncStoppedBeforeCancelNeverFires) {
  auto [ctx, cancel] = WithCancel(Context());
  int fired = 0;
  auto stop = AfterFunc(ctx, [&] { fired++; });
  EXPECT_TRUE(stop());
  cancel();
  EXPECT_EQ(fired, 0);
}

TEST(ContextTest, AfterFuncOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  int fired = 0;
  (void)AfterFunc(ctx, [&] { fired++; });
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, AfterFuncFiresOnDeadline) {
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  std::atomic<bool> fired{false};
  (void)AfterFunc(ctx, [&] { fired = true; });
  // Polls for up to 500 × 10ms = 5s, since no call made here triggers the callback; leaves as soon
  // as it has fired.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  cancel();
}

TEST(ContextTest, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  // The lambda holds its own copy of cancel, so the thread does not refer to this function's
  // variables.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(Is(ctx.Sleep(30s), ErrCanceled()));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

}  // namespace
}  // namespace kestrov::base
