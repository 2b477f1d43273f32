// The Windows event loop: one piece of work at a time (also against RunSync from other
// threads and against a host callback that pumps messages), and the timers it serves.
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/cores.h"
#include "platform/timer.h"
#include "win32/win32_test_support.h"

namespace {

using platform::EventLoop;
using platform::LoopTimer;
using win32_test::WindowThread;

// Work posted to a loop that has to wait for an outside event, with a bound.
struct Gate {
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  bool Wait() {
    return win32_test::WaitUntil(mutex, cv, [&] { return open; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

TEST(EventLoop, RunSyncFromAnotherThreadWaitsForTheWorkInProgress) {
  EventLoop& loop = EventLoop::Instance();
  Gate entered;
  Gate release;
  std::atomic<bool> finished{false};
  loop.Post([&] {
    entered.Open();
    release.Wait();
    finished = true;
  });
  ASSERT_TRUE(entered.Wait());
  bool saw_finished = false;
  bool inside = false;
  std::thread other([&] {
    loop.RunSync([&] {
      saw_finished = finished;
      inside = loop.InLoopWork() && EventLoop::InAnyLoopWork();
    });
  });
  Sleep(50);  // gives the other thread the time to start waiting; correct either way
  release.Open();
  other.join();
  EXPECT_TRUE(saw_finished) << "RunSync ran while the loop's work was still running";
  EXPECT_TRUE(inside) << "work under RunSync must count as the loop's";
}

TEST(EventLoop, AHostThreadsLoopHandsItsWorkToTheLibraryLoopThreadOnceTheThreadHasEnded) {
  auto host = std::make_unique<WindowThread>();
  EventLoop* loop = host->Run([] { return &EventLoop::ForNewConnection(); });
  ASSERT_NE(loop, &EventLoop::Instance());
  // Queued while the thread does not pump, and never pumped by it.
  std::vector<int> order;
  host->Block();
  loop->Post([&] { order.push_back(1); });
  host->EndBlocked();

  // Posted later, while another thread holds the ended loop: it waits for it.
  Gate entered;
  Gate release;
  Gate ran;
  std::atomic<bool> finished{false};
  std::thread other([&] {
    loop->RunSync([&] {
      entered.Open();
      release.Wait();
      finished = true;
    });
  });
  EXPECT_TRUE(entered.Wait());
  bool saw_finished = false;
  bool inside = false;
  loop->Post([&] {
    order.push_back(2);
    saw_finished = finished;
    inside = loop->InLoopWork();
    ran.Open();
  });
  Sleep(50);  // gives the library's thread the time to reach it; correct either way
  release.Open();
  other.join();
  ASSERT_TRUE(ran.Wait()) << "work posted after the thread ended was lost";
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(saw_finished) << "handed-over work ran while another thread held the loop";
  EXPECT_TRUE(inside) << "handed-over work must count as the ended loop's";
}

TEST(EventLoop, RunSyncDoesNotNeedABlockedHostThreadToPump) {
  WindowThread host;
  EventLoop* loop = host.Run([] { return &EventLoop::ForNewConnection(); });
  ASSERT_NE(loop, &EventLoop::Instance());
  host.Block();
  bool ran = false;
  loop->RunSync([&] { ran = true; });
  host.Release();
  EXPECT_TRUE(ran);
}

TEST(EventLoop, WorkThatPumpsMessagesIsNotInterruptedByOtherWork) {
  WindowThread host;
  std::vector<std::string> order;  // the host's thread only
  Gate outer_ended;                // the nested pump would also take the test's own thread messages
  host.Run([&] {
    EventLoop& loop = EventLoop::ForNewConnection();
    loop.Post([&] {
      order.push_back("outer begins");
      loop.Post([&] { order.push_back("next"); });
      // A modal dialog in a host callback pumps messages like this.
      MSG message;
      for (int i = 0; i < 50; ++i) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(1);
      }
      order.push_back("outer ends");
      outer_ended.Open();
    });
  });
  ASSERT_TRUE(outer_ended.Wait());
  host.Run([&] {
    EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "next"}));
  });
}

// Calls of a timer callback, seen from the test's thread.
struct Ticks {
  void Add(uint64_t ticks) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(ticks);
    }
    cv.notify_all();
  }
  bool WaitCalls(size_t count) {
    return win32_test::WaitUntil(mutex, cv, [&] { return calls.size() >= count; });
  }
  std::vector<uint64_t> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint64_t> calls;
};

// The loop is held for more than five periods, by its own callback or by another thread
// through RunSync; the due times that pass meanwhile come as one call that counts them.
TEST(LoopTimer, DueTimesThatPassWhileTheLoopIsHeldMergeIntoOneCall) {
  for (const bool from_other_thread : {false, true}) {
    SCOPED_TRACE(from_other_thread ? "held through RunSync" : "held by the callback");
    EventLoop& loop = EventLoop::Instance();
    Ticks ticks;
    LoopTimer timer(loop, [&](uint64_t count) {
      ticks.Add(count);
      if (!from_other_thread && ticks.Calls().size() == 1) Sleep(55);
    });
    timer.StartPeriodic(10);
    ASSERT_TRUE(timer.Running());
    ASSERT_TRUE(ticks.WaitCalls(1));
    size_t before = 1;  // the first call after the loop was held
    if (from_other_thread) {
      loop.RunSync([&] {
        before = ticks.Calls().size();  // no call comes while the loop is held
        Sleep(55);
      });
    }
    ASSERT_TRUE(ticks.WaitCalls(before + 2));
    timer.Stop();
    EXPECT_FALSE(timer.Running());
    const auto calls = ticks.Calls();
    EXPECT_GE(calls[before], 5u) << "the due times of the busy 55 ms were lost, not merged";
    for (uint64_t count : calls) EXPECT_GE(count, 1u);
  }
}

TEST(LoopTimer, OnceStopAndRestartFromInsideTheCallback) {
  EventLoop& loop = EventLoop::Instance();
  Ticks once;
  LoopTimer single(loop, [&](uint64_t count) { once.Add(count); });
  single.StartOnce(0);
  ASSERT_TRUE(once.WaitCalls(1));

  Ticks stopping;
  LoopTimer* self = nullptr;
  LoopTimer stops_itself(loop, [&](uint64_t count) {
    stopping.Add(count);
    if (stopping.Calls().size() == 3) self->Stop();
  });
  self = &stops_itself;
  stops_itself.StartPeriodic(1);

  Ticks restarting;
  LoopTimer* again = nullptr;
  LoopTimer restarts(loop, [&](uint64_t count) {
    restarting.Add(count);
    if (restarting.Calls().size() < 3) again->StartOnce(1);
  });
  again = &restarts;
  restarts.StartOnce(1);

  ASSERT_TRUE(stopping.WaitCalls(3));
  ASSERT_TRUE(restarting.WaitCalls(3));
  // A later one-shot as a marker: had either timer gone on, it would have been called by then.
  Ticks marker;
  LoopTimer last(loop, [&](uint64_t count) { marker.Add(count); });
  last.StartOnce(30);
  ASSERT_TRUE(marker.WaitCalls(1));
  EXPECT_EQ(once.Calls(), std::vector<uint64_t>{1});
  EXPECT_FALSE(single.Running());
  EXPECT_EQ(stopping.Calls().size(), 3u);
  EXPECT_FALSE(stops_itself.Running());
  EXPECT_EQ(restarting.Calls().size(), 3u);
}

TEST(LoopTimer, StopFromAnotherThreadWaitsForTheCallInProgress) {
  Gate entered;
  Gate release;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  LoopTimer timer(EventLoop::Instance(), [&](uint64_t) {
    if (++calls == 1) {
      entered.Open();
      release.Wait();
      finished = true;
    }
  });
  timer.StartPeriodic(1);
  ASSERT_TRUE(entered.Wait());
  bool finished_at_stop = false;
  std::thread stopper([&] {
    timer.Stop();
    finished_at_stop = finished;
  });
  Sleep(50);  // gives the stopper the time to start waiting; correct either way
  release.Open();
  stopper.join();
  EXPECT_TRUE(finished_at_stop) << "Stop returned while the callback still ran";
  const int at_stop = calls;
  // Ticks due meanwhile (1 ms period) are dropped, not run after the Stop.
  std::promise<void> flushed;
  EventLoop::Instance().Post([&] { flushed.set_value(); });
  flushed.get_future().wait_for(win32_test::kPatience);
  EXPECT_EQ(calls, at_stop);
}

// Threads without windows have nobody pumping their messages: their connections join the
// library's loop threads, one loop per opening thread while there are cores for more, so
// that the work of two such threads runs at the same time (shown by a rendezvous that only
// two loop threads at once get through), while every connection of one thread shares
// one loop.
TEST(EventLoop, WindowlessThreadsSpreadOverTheLibrarysLoopThreads) {
  EventLoop* joined[2] = {nullptr, nullptr};
  bool same_each_time[2] = {false, false};
  for (int k = 0; k < 2; ++k) {
    std::thread([&, k] {
      joined[k] = &EventLoop::ForNewConnection();
      same_each_time[k] = &EventLoop::ForNewConnection() == joined[k];
      EXPECT_FALSE(EventLoop::InAnyLoopWork());
    }).join();
  }
  EXPECT_TRUE(same_each_time[0]);
  EXPECT_TRUE(same_each_time[1]);
  if (platform::UsableCores() < 2) {
    EXPECT_EQ(joined[0], joined[1]) << "one core: one library loop";
    return;
  }
  ASSERT_NE(joined[0], joined[1]);
  // Both loops' work at once: each piece waits (bounded) for the other to begin.
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  std::atomic<int> inside_work{0};
  Gate done[2];
  for (int k = 0; k < 2; ++k) {
    joined[k]->Post([&, k] {
      if (joined[k]->InLoopWork() && EventLoop::InAnyLoopWork()) ++inside_work;
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + win32_test::kPatience;
      while (arrived < 2 && std::chrono::steady_clock::now() < until) Sleep(1);
      if (arrived == 2) ++met;
      done[k].Open();
    });
  }
  EXPECT_TRUE(done[0].Wait());
  EXPECT_TRUE(done[1].Wait());
  EXPECT_EQ(met, 2) << "the two library loops did not run at the same time";
  EXPECT_EQ(inside_work, 2);
}

}  // namespace
