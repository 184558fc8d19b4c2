#include "base/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/wake_signal.h"

namespace tarnwell::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellationAndDeadlines) {
  EXPECT_TRUE(Context::Background().Err().has_value());

  std::stop_source source;
  Context ctx(source.get_token());
  CancelScope child(ctx);
  EXPECT_FALSE(child.Get().Done());
  source.request_stop();
  EXPECT_TRUE(ctx.Err().error().Is(ErrCancelled));
  EXPECT_TRUE(child.Get().Err().error().Is(ErrCancelled)) << "parent stop reaches the child";

  CancelScope own(Context::Background());
  own.Cancel();
  EXPECT_TRUE(own.Get().Done());

  Context past = Context::Background().WithDeadline(Clock::now() - 1ms);
  EXPECT_TRUE(past.Err().error().Is(ErrDeadlineExceeded));
  // A child never outlives its parent's deadline.
  Context later = past.WithTimeout(1h);
  EXPECT_TRUE(later.Done());
}

TEST(CancelScopeTest, StopsReachEveryDescendantAndNeverGoUp) {
  std::stop_source source;
  Context root(source.get_token());
  CancelScope child(root);
  CancelScope grandchild(child.Get());
  const Context timed = grandchild.Get().WithTimeout(1h);
  CancelScope sibling(root);
  sibling.Cancel();
  EXPECT_FALSE(root.Done()) << "a child's cancellation stays below it";
  EXPECT_FALSE(child.Get().Done());
  EXPECT_FALSE(timed.Done());
  source.request_stop();
  for (const Context* ctx : {&child.Get(), &grandchild.Get(), &timed}) {
    ASSERT_FALSE(ctx->Err().has_value());
    EXPECT_TRUE(ctx->Err().error().Is(ErrCancelled));
  }
  // The child's deadline is never later than its parent's.
  CancelScope past(Context::Background().WithDeadline(Clock::now() - 1ms));
  EXPECT_TRUE(past.Get().Err().error().Is(ErrDeadlineExceeded));
}

// A wait on a scope's context ends when an ancestor is stopped from another thread.
TEST(CancelScopeTest, AParentsStopEndsAWaitBelowIt) {
  std::stop_source source;
  CancelScope child{Context(source.get_token())};
  CancelScope grandchild(child.Get());
  WakeSignal signal;
  std::jthread canceller([&source] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  auto woke = signal.Wait(grandchild.Get(), 30s);
  ASSERT_FALSE(woke.has_value());
  EXPECT_TRUE(woke.error().Is(ErrCancelled)) << woke.error().Text();
}

// Scopes go away while their parent is being stopped on another thread, at every moment of
// that stop: none may hang or outlive what it points at.
TEST(CancelScopeTest, AScopeEndingWhileItsParentStopsNeverHangs) {
  for (int round = 0; round < 300; ++round) {
    std::stop_source source;
    Context parent(source.get_token());
    auto scope = std::make_unique<CancelScope>(parent);
    std::jthread canceller([&source, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 30 * 10));
      source.request_stop();
    });
    std::this_thread::sleep_for(std::chrono::microseconds((round * 7) % 30 * 10));
    scope.reset();
  }
}

TEST(WakeSignalTest, CapacityOneAndCancellation) {
  WakeSignal signal;
  EXPECT_TRUE(signal.Post());
  EXPECT_FALSE(signal.Post()) << "a second post merges into the pending one";
  auto woke = signal.Wait(Context::Background(), 1s);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(*woke);
  // The first wait used up the merged post, so this one runs out of time. A timeout is a
  // successful result holding false; cancellation is an error.
  auto timed_out = signal.Wait(Context::Background(), 20ms);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);

  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  // The 10 s limit is far above the 20 ms delay, so an early return comes from the stop request.
  auto cancelled = signal.Wait(Context(source.get_token()), 10s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled));

  std::jthread poster([&] {
    std::this_thread::sleep_for(20ms);
    signal.Post();
  });
  auto woken_by_thread = signal.Wait(Context::Background(), 10s);
  ASSERT_TRUE(woken_by_thread);
  EXPECT_TRUE(*woken_by_thread);
}

// A cancellation that races a post, at every moment of it, ends the wait woken or cancelled and
// never hangs (a stop callback still running while its wait went away could, with mingw-w64's
// libstdc++).
TEST(WakeSignalTest, CancellationRacingAPostNeverHangs) {
  for (int round = 0; round < 300; ++round) {
    WakeSignal signal;
    std::stop_source source;
    std::jthread poster([&] { signal.Post(); });
    std::jthread canceller([&source, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 30 * 10));
      source.request_stop();
    });
    auto woke = signal.Wait(Context(source.get_token()), 10s);
    if (woke) {
      EXPECT_TRUE(*woke);
    } else {
      EXPECT_TRUE(woke.error().Is(ErrCancelled)) << woke.error().Text();
    }
  }
}

}  // namespace
}  // namespace tarnwell::base
