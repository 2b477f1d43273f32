#include "platform/timer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace {

using platform::PeriodicTimer;
using platform::TimerEvent;
using platform::WaitResult;
using Clock = std::chrono::steady_clock;

// Counts the ticks of several timers served at once and checks their average period.
TEST(PeriodicTimer, KeepsItsPeriodOnAverage) {
  TimerEvent fast_event;
  TimerEvent slow_event;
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
    auto event = std::make_unique<TimerEvent>();
    auto timer = std::make_unique<PeriodicTimer>(1, *event);
    ASSERT_EQ(event->Wait(2000), WaitResult::Signaled) << "round " << round;
    timer.reset();
    event.reset();
  }

  TimerEvent event;
  {
    PeriodicTimer timer(5, event);
    ASSERT_EQ(event.Wait(2000), WaitResult::Signaled);
  }
  event.Reset();
  EXPECT_EQ(event.Wait(100), WaitResult::Timeout);
}

// A set from another thread wakes a waiter that no tick would wake for a long time, and
// ticks left untaken merge and are counted.
TEST(PeriodicTimer, SetWakesTheWaiterAndUntakenTicksAreCounted) {
  TimerEvent event;
  {
    PeriodicTimer slow(60000, event);
    std::thread setter([&] { event.Set(); });
    EXPECT_EQ(event.Wait(5000), WaitResult::Signaled);
    setter.join();
    EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
  }
  PeriodicTimer fast(2, event);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (fast.MergedTicks() < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets ticks pile up
    ASSERT_EQ(event.Wait(2000), WaitResult::Signaled);
  }
  EXPECT_GE(fast.MergedTicks(), 3u);
}

// Short of descriptors, the event refuses to exist rather than to be waited on.
TEST(TimerEvent, WithoutDescriptorsConstructionThrows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own to check the throw";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  // Room for one descriptor of the two: the first is made and must be given back, and
  // the sanitizer runtimes keep one to read the process map when the exception is built.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool threw = false;
  try {
    TimerEvent event;
  } catch (const std::system_error&) {
    threw = true;
  }
  const int after = dup(0);  // the descriptor made first was closed again
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(threw);
  EXPECT_EQ(after, lowest_free);
  if (after >= 0) close(after);
}

}  // namespace
