// LoopTimer's contract under load, from every kind of thread at once: host threads stop,
// restart and destroy timers whose callbacks restart themselves, while a timer on the loop
// stops others from its own callback. Whoever stopped a timer sees no call of it after
// Stop (or the destructor) returned; under AddressSanitizer a call after the destructor
// touches freed memory. Bounded in rounds and in time. Shared by Linux and Windows.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/timer.h"

namespace {

using platform::EventLoop;
using platform::LoopTimer;
using Clock = std::chrono::steady_clock;

constexpr int kHostThreads = 3;
constexpr int kTimersPerThread = 4;
constexpr int kRoundsPerThread = 400;
constexpr auto kTimeBound = std::chrono::seconds(8);

// A timer and what its callback may touch; freed right after the timer's destructor.
struct Owned {
  enum class Restart { Once, Periodic };
  explicit Owned(EventLoop& loop, Restart how) : restart(how) {
    timer = std::make_unique<LoopTimer>(loop, [this](uint64_t) { OnDue(); });
  }
  void OnDue() {
    if (stopped.load()) ++calls_after_stop;
    ++calls;
    // Long enough for the host's Stop to come while this runs, and find the timer
    // restarted.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (restart == Restart::Once) {
      timer->StartOnce(0);
    } else {
      timer->StartPeriodicAfter(0, 1);
    }
  }
  const Restart restart;
  std::atomic<bool> stopped{false};
  std::atomic<int> calls{0};
  std::atomic<int> calls_after_stop{0};
  std::unique_ptr<LoopTimer> timer;
};

TEST(LoopTimer, StopAndDestroyFromAnyThreadWhileCallbacksRestartTheirTimers) {
  EventLoop& loop = EventLoop::Instance();
  const auto deadline = Clock::now() + kTimeBound;
  std::atomic<int> violations{0};
  std::atomic<int> stops{0};

  // Stopped by a timer of the loop, from inside its callback: same guarantee, at once.
  auto victim = std::make_unique<Owned>(loop, Owned::Restart::Once);
  std::atomic<int> loop_stops{0};
  LoopTimer stopper(loop, [&](uint64_t) {
    if (victim->stopped) {
      victim->stopped = false;
      victim->timer->StartOnce(0);
    } else {
      victim->timer->Stop();
      victim->stopped = true;
      ++loop_stops;
    }
  });
  victim->timer->StartOnce(0);
  stopper.StartPeriodic(1);

  std::vector<std::thread> hosts;
  for (int t = 0; t < kHostThreads; ++t) {
    hosts.emplace_back([&, t] {
      std::array<std::unique_ptr<Owned>, kTimersPerThread> mine;
      for (int i = 0; i < kTimersPerThread; ++i) {
        mine[i] = std::make_unique<Owned>(
            loop, (i + t) % 2 == 0 ? Owned::Restart::Once : Owned::Restart::Periodic);
        mine[i]->timer->StartOnce(0);
      }
      for (int round = 0; round < kRoundsPerThread && Clock::now() < deadline; ++round) {
        std::unique_ptr<Owned>& owned = mine[round % kTimersPerThread];
        // Let the callback run a few times, so that the stop lands on a running call.
        const int seen = owned->calls;
        for (int spin = 0; spin < 2000 && owned->calls < seen + 2 && Clock::now() < deadline;
             ++spin) {
          std::this_thread::yield();
        }
        if (round % 3 == 2) {
          // The destructor, while the callback restarts the timer through the pointer,
          // which stays in place until the destructor has returned.
          delete owned->timer.get();
          (void)owned->timer.release();
          owned->stopped = true;
          // Time for a call that should not come: the loop serves a due timer within a
          // millisecond or so.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          violations += owned->calls_after_stop;
          owned = std::make_unique<Owned>(loop, owned->restart);
        } else {
          owned->timer->Stop();
          owned->stopped = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          violations += owned->calls_after_stop.exchange(0);
          owned->stopped = false;
        }
        ++stops;
        owned->timer->StartOnce(0);
      }
      for (auto& owned : mine) {
        owned->timer->Stop();
        owned->stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        violations += owned->calls_after_stop;
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  stopper.Stop();
  victim->timer->Stop();
  victim->stopped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  violations += victim->calls_after_stop;

  EXPECT_EQ(violations, 0) << "calls of a timer after its Stop or destructor returned";
  EXPECT_GT(stops, kHostThreads * kTimersPerThread) << "the bound ended the test too early";
  EXPECT_GT(loop_stops, 0) << "the loop's own stops never happened";
}

}  // namespace
