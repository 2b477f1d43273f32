#include "platform/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/event.h"

namespace {

using platform::Event;
using platform::PeriodicTimer;
using platform::WaitResult;
using Clock = std::chrono::steady_clock;

// Counts the ticks of several timers served at once and checks their average period.
TEST(PeriodicTimer, KeepsItsPeriodOnAverage) {
  Event fast_event(false);
  Event slow_event(false);
  PeriodicTimer fast(20, fast_event);
  PeriodicTimer slow(50, slow_event);
  ASSERT_TRUE(fast.Running());
  ASSERT_TRUE(slow.Running());

  constexpr int kTicks = 20;
  const auto start = Clock::now();
  int slow_ticks = 0;
  for (int i = 0; i < kTicks; ++i) {
    ASSERT_EQ(fast_event.Wait(2000), WaitResult::Signaled) << "tick " << i;
    if (slow_event.Wait(0) == WaitResult::Signaled) ++slow_ticks;
  }
  const auto elapsed = Clock::now() - start;
  // Ticks never come early; a loaded machine may make them late, so the upper bound is loose.
  EXPECT_GE(elapsed, std::chrono::milliseconds((kTicks - 1) * 20));
  EXPECT_LT(elapsed, std::chrono::milliseconds(kTicks * 20 * 4));
  EXPECT_GE(slow_ticks, 2) << "the second timer must be served at the same time";
}

TEST(PeriodicTimer, NeverSetsItsEventAfterDestruction) {
  // The event dies right after its timer: a set still in flight would touch freed memory.
  for (int round = 0; round < 30; ++round) {
    auto event = std::make_unique<Event>(false);
    auto timer = std::make_unique<PeriodicTimer>(1, *event);
    ASSERT_EQ(event->Wait(2000), WaitResult::Signaled) << "round " << round;
    timer.reset();
    event.reset();
  }

  Event event(false);
  {
    PeriodicTimer timer(5, event);
    ASSERT_EQ(event.Wait(2000), WaitResult::Signaled);
  }
  event.Reset();
  EXPECT_EQ(event.Wait(100), WaitResult::Timeout);
}

}  // namespace
