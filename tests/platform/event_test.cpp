#include "platform/event.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using platform::Event;
using platform::WaitResult;
using Clock = std::chrono::steady_clock;

TEST(Event, IsAutoReset) {
  Event event(false);
  event.Set();
  EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout) << "a successful wait must consume the set state";
}

TEST(Event, InitialStateAndReset) {
  Event set(true);
  EXPECT_EQ(set.Wait(0), WaitResult::Signaled);

  Event reset(true);
  reset.Reset();
  EXPECT_EQ(reset.Wait(0), WaitResult::Timeout);
}

TEST(Event, SetBeforeWaitIsNotLost) {
  Event event(false);
  event.Set();
  event.Set();  // setting twice still leaves one set state
  const auto start = Clock::now();
  EXPECT_EQ(event.Wait(platform::kInfinite), WaitResult::Signaled);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
}

TEST(Event, WakesAWaiterBlockedOnAnotherThread) {
  Event event(false);
  Event started(false);
  WaitResult result = WaitResult::Failed;
  std::thread waiter([&] {
    started.Set();
    result = event.Wait(10000);
  });
  ASSERT_EQ(started.Wait(5000), WaitResult::Signaled);
  event.Set();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Signaled);
}

// One Set is one wake-up: of two sleeping waiters exactly one gets it.
TEST(Event, OneSetReleasesOneOfTwoWaiters) {
  Event event(false);
  Event started(false);
  std::atomic<int> signaled{0}, timed_out{0};
  auto wait = [&] {
    started.Set();
    (event.Wait(1500) == WaitResult::Signaled ? signaled : timed_out)++;
  };
  std::thread a(wait);
  ASSERT_EQ(started.Wait(5000), WaitResult::Signaled);
  std::thread b(wait);
  ASSERT_EQ(started.Wait(5000), WaitResult::Signaled);
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(signaled.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
}

// The waiter owns the event and destroys it as soon as its wait returns, while Set may
// still be on its way out (the sanitizers catch a touch of the freed event).
TEST(Event, WaiterMayDestroyTheEventAsSoonAsItReturns) {
  for (int round = 0; round < 2000; ++round) {
    auto* event = new Event(false);
    std::thread waiter([event] {
      EXPECT_EQ(event->Wait(5000), WaitResult::Signaled);
      delete event;
    });
    event->Set();
    waiter.join();
  }
}

TEST(Event, TimesOutAfterTheGivenTime) {
  Event event(false);
  const auto start = Clock::now();
  EXPECT_EQ(event.Wait(60), WaitResult::Timeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));
}

// A wait of zero tests the state and never gives up the thread: the event thread asks
// the sync token that way each time a polling tick finds a cycle outstanding, and a
// sleep there slowed every other connection of the loop.
TEST(Event, WaitOfZeroOnAnUnsetEventDoesNotSleep) {
  constexpr int kTries = 2000;
  Event event(false);
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  int timeouts = 0;
  for (int i = 0; i < kTries; ++i) timeouts += event.Wait(0) == WaitResult::Timeout ? 1 : 0;
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_EQ(timeouts, kTries);
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, kTries / 20) << "a wait of zero slept";
  event.Set();
  EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
}

TEST(Event, FailureTexts) {
  EXPECT_STREQ(platform::WaitFailureText(WaitResult::Timeout), "Timeout reached");
  EXPECT_STREQ(platform::WaitFailureText(WaitResult::Abandoned), "Abandoned");
  EXPECT_STREQ(platform::WaitFailureText(WaitResult::Failed), "Unknown error");
}

}  // namespace
