#include "platform/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/event_loop.h"

namespace {

using platform::Event;
using platform::EventLoop;
using platform::LoopTimer;
using platform::WaitResult;
using Clock = std::chrono::steady_clock;

// A periodic timer keeps its absolute schedule while the loop is held up: the due times
// that pass meanwhile come as one call that counts them, and after every call the ticks
// counted so far are the due times passed since the start, not fewer (the schedule did
// not slide behind the busy stretch).
TEST(LoopTimer, PeriodicScheduleDoesNotDriftWhenTheLoopIsBusy) {
  constexpr auto kPeriod = std::chrono::milliseconds(10);
  constexpr int kCalls = 30;
  struct Call {
    Clock::time_point at;
    uint64_t ticks;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  Event done{false};
  EventLoop& loop = EventLoop::Instance();
  LoopTimer timer(loop, [&](uint64_t ticks) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    calls.push_back({now, ticks});
    if (calls.size() == kCalls) done.Set();
  });
  const auto before = Clock::now();
  timer.StartPeriodic(static_cast<int>(kPeriod.count()));
  const auto after = Clock::now();
  std::this_thread::sleep_for(5 * kPeriod);
  loop.RunSync([&] { std::this_thread::sleep_for(4 * kPeriod + kPeriod / 2); });  // busy
  ASSERT_EQ(done.Wait(10000), WaitResult::Signaled);
  timer.Stop();

  std::lock_guard lock(mutex);
  uint64_t counted = 0;
  bool merged = false;
  for (const Call& call : calls) {
    counted += call.ticks;
    merged |= call.ticks >= 4;
    // The due times passed by then lie between these two counts (the start is known to
    // lie between `before` and `after`).
    const auto most = static_cast<uint64_t>((call.at - before) / kPeriod);
    const auto least = static_cast<uint64_t>((call.at - after) / kPeriod);
    // One due time may fall between the loop's reading of the clock and this one.
    EXPECT_GE(counted + 1, least);
    EXPECT_LE(counted, most);
  }
  EXPECT_TRUE(merged) << "the busy stretch should have merged four due times";
}

// Stop from another thread waits for the call in progress; from inside the call it takes
// effect at once. Either way nothing is called afterwards, and a one-shot fires once.
TEST(LoopTimer, StopEndsCallsAndOnceFiresOnce) {
  EventLoop& loop = EventLoop::Instance();
  std::atomic<int> calls{0};
  Event entered{false};
  std::atomic<bool> leave{false};
  std::atomic<bool> returned{false};
  LoopTimer blocking(loop, [&](uint64_t) {
    ++calls;
    entered.Set();
    while (!leave) std::this_thread::yield();
    returned = true;
  });
  blocking.StartPeriodic(1);
  ASSERT_EQ(entered.Wait(5000), WaitResult::Signaled);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    leave = true;
  });
  blocking.Stop();
  EXPECT_TRUE(returned) << "Stop returned while the call was still running";
  releaser.join();
  const int stopped_at = calls;

  std::atomic<int> self_calls{0};
  LoopTimer* self = nullptr;
  LoopTimer stopping(loop, [&](uint64_t) {
    ++self_calls;
    self->Stop();
  });
  self = &stopping;
  stopping.StartPeriodic(1);
  std::atomic<int> once_calls{0};
  LoopTimer once(loop, [&](uint64_t ticks) { once_calls += static_cast<int>(ticks); });
  once.StartOnce(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  loop.RunSync([] {});
  EXPECT_EQ(calls, stopped_at);
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(once_calls, 1);
  EXPECT_FALSE(once.Running());
}

// A callback that restarts its own timer, racing a Stop (or the destructor) on a host
// thread: once Stop has returned the callback never runs again, whatever it did
// meanwhile; after the destructor nothing of the owner is touched.
TEST(LoopTimer, StopOnAHostThreadHoldsAgainstACallbackThatRestartsItsTimer) {
  EventLoop& loop = EventLoop::Instance();
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "Stop");
    for (int round = 0; round < 200; ++round) {
      struct Owner {
        std::atomic<bool> stopped{false};
        std::atomic<int> calls_after_stop{0};
        std::atomic<int> calls{0};
        LoopTimer* timer = nullptr;  // the callback restarts it through this
      };
      auto owner = std::make_unique<Owner>();
      Owner* o = owner.get();
      owner->timer = new LoopTimer(loop, [o](uint64_t) {
        if (o->stopped) ++o->calls_after_stop;
        ++o->calls;
        // Long enough for the Stop to come while this call runs.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        o->timer->StartOnce(0);
      });
      owner->timer->StartOnce(0);
      for (int i = 0; i < 1000 && owner->calls == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (destroy) {
        delete owner->timer;
        owner->stopped = true;
        // Under AddressSanitizer a call now would touch freed memory.
        owner.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        owner->timer->Stop();
        owner->stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(owner->calls_after_stop, 0) << "round " << round;
        delete owner->timer;
      }
    }
  }
}

}  // namespace

// Timers whose due times lie close together share the loop's wake-ups: sixty-four periodic
// timers started 30 us apart (about 2 ms in all) wake the loop a few times per period,
// not once per timer.
TEST(LoopTimer, TimersDueCloseTogetherShareWakeUps) {
  constexpr int kTimers = 64;
  constexpr int kPeriodMs = 10;
  constexpr int kPeriods = 20;
  constexpr int64_t kGrainUs = 250;  // the loop's timer grain
  EventLoop& loop = EventLoop::Instance();
  std::atomic<uint64_t> ticks{0};
  std::vector<std::unique_ptr<LoopTimer>> timers;
  for (int k = 0; k < kTimers; ++k) {
    timers.push_back(std::make_unique<LoopTimer>(loop, [&](uint64_t n) { ticks += n; }));
  }
  loop.RunSync([] {});
  const Clock::time_point first_start = Clock::now();
  for (auto& timer : timers) {
    const auto next = Clock::now() + std::chrono::microseconds(30);
    timer->StartPeriodic(kPeriodMs);
    while (Clock::now() < next) {
    }
  }
  // The starts take longer in a sanitizer build: the due times spread over what they took.
  const int64_t span_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - first_start).count();
  // Only the periods count, not the wake-ups of the starts and stops.
  const uint64_t wake_ups_before = loop.WakeUps();
  const Clock::time_point watched_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs * kPeriods));
  const uint64_t wake_ups = loop.WakeUps() - wake_ups_before;
  const int64_t watched_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - watched_from).count();
  for (auto& timer : timers) timer->Stop();
  EXPECT_GE(ticks, static_cast<uint64_t>(kTimers * (kPeriods - 2)));
  // Due times spread over span_us fall in at most span_us / 250 + 2 grains, each one
  // wake-up a period; one wake-up per timer and period is what sharing avoids.
  const int64_t grains = std::min<int64_t>(kTimers, span_us / kGrainUs + 2);
  const int64_t periods = watched_ms / kPeriodMs + 2;
  EXPECT_LE(wake_ups, static_cast<uint64_t>(grains * periods + 5))
      << "the loop woke about once per timer and period (starts spread over " << span_us << " us)";
}
