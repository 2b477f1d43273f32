// The library's event loops and the host's threads: the connections opened from one host
// thread share one loop, so their callbacks come one at a time, from one thread; those
// opened from different host threads may be on different loops (up to one per core), so
// their callbacks may run at the same time; a close works from any thread and from inside
// any callback, whichever loops the two connections are on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Dll_interface/live_host.h"
#include "platform/cores.h"
#include "support/sim_fixture.h"

namespace exports_test {
namespace {

// Generous: a rendezvous that needs two loops at once either happens at once or never.
constexpr auto kRendezvousDeadline = 20s;

bool WaitFor(const std::function<bool()>& done, Clock::duration limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void StartPolling(ComID id) {
  ASSERT_TRUE(_Brivex_Read_INPUTS(true, id));
  ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(1, id));
  ASSERT_TRUE(_Brivex_RepetitiveAskStart(id));
}

// The cores the library counts: at most one loop for each.
unsigned Cores() {
  return static_cast<unsigned>(platform::UsableCores());
}

// Lets the test's host threads go and joins them, however the test body ends.
struct Release {
  std::atomic<bool>& flag;
  std::vector<std::thread>& threads;
  ~Release() {
    flag = true;
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }
};

// Two parties that must be inside at the same time: each arrives and waits, with a
// deadline, for the other. True when both were there at once.
class Rendezvous {
 public:
  bool ArriveAndWait() {
    arrived_.fetch_add(1);
    const auto end = Clock::now() + kRendezvousDeadline;
    while (arrived_.load() < 2) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

 private:
  std::atomic<int> arrived_{0};
};

// The connections one host thread opened: whether any two of their callbacks ever ran at
// once, and the threads the callbacks came from.
struct Group {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> calls{0};
  std::mutex mutex;
  std::set<std::thread::id> callback_threads;

  void Callback() {
    if (inside.fetch_add(1) != 0) ++overlaps;
    {
      std::lock_guard lock(mutex);
      callback_threads.insert(std::this_thread::get_id());
    }
    // Long enough that callbacks of the group's other connections, were they on another
    // loop, would come while this one runs.
    const auto until = Clock::now() + 50us;
    while (Clock::now() < until) {
    }
    ++calls;
    inside.fetch_sub(1);
  }
};

TEST(LoopThreads, CallbacksOfConnectionsOpenedFromOneThreadNeverOverlapWhileOtherLoopsAreBusy) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3;
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  for (int k = 0; k < kThreads * kPerThread; ++k) {
    modules.push_back(brivex::test::StartSimulatorOnFreeLoopback());
    ASSERT_NE(modules.back(), nullptr);
  }
  std::vector<Group> groups(kThreads);
  std::vector<std::unique_ptr<LiveHost>> hosts;
  for (int k = 0; k < kThreads * kPerThread; ++k) {
    auto host = std::make_unique<LiveHost>();
    Group& group = groups[static_cast<size_t>(k / kPerThread)];
    host->on_data = [&group](ComID) { group.Callback(); };
    host->on_event = [&group](int32_t, ComID) { group.Callback(); };
    hosts.push_back(std::move(host));
  }
  // Each host thread opens its connections, polls them every millisecond until each has
  // delivered plenty, and closes them: all the threads at once, so every loop is busy.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kPerThread; ++c) {
        const size_t k = static_cast<size_t>(t * kPerThread + c);
        if (!hosts[k]->Connect(modules[k]->Address())) {
          ++failures;
          return;
        }
        StartPolling(hosts[k]->id);
      }
      for (int c = 0; c < kPerThread; ++c) {
        LiveHost& host = *hosts[static_cast<size_t>(t * kPerThread + c)];
        if (!host.WaitUntil([&] { return host.images.size() >= 300; }, 20s)) ++failures;
      }
      for (int c = 0; c < kPerThread; ++c) {
        _Brivex_CloseConnection(&hosts[static_cast<size_t>(t * kPerThread + c)]->id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0) << LastError();

  std::set<std::thread::id> loop_threads;
  for (Group& group : groups) {
    EXPECT_EQ(group.overlaps, 0) << "two callbacks of one opening thread's connections at once";
    EXPECT_GE(group.calls, kPerThread * 300L);
    std::lock_guard lock(group.mutex);
    EXPECT_EQ(group.callback_threads.size(), 1u) << "one loop thread per opening thread";
    loop_threads.insert(group.callback_threads.begin(), group.callback_threads.end());
  }
  // Several loops were busy at once: one per opening thread, as far as the cores go.
  EXPECT_EQ(loop_threads.size(), std::min<size_t>(kThreads, Cores()));
}

TEST(LoopThreads, CallbacksOfConnectionsOpenedFromDifferentThreadsRunAtTheSameTime) {
  if (Cores() < 2) GTEST_SKIP() << "one core: the library runs a single loop";
  auto module_a = brivex::test::StartSimulatorOnFreeLoopback();
  auto module_b = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module_a, nullptr);
  ASSERT_NE(module_b, nullptr);
  Rendezvous rendezvous;
  std::atomic<int> met{0}, missed{0};
  auto meet_once = [&](std::atomic<bool>& done) {
    if (done.exchange(true)) return;
    // Inside a callback of this connection until the other connection's callback is
    // inside too: only two loops running at once get both there.
    if (rendezvous.ArriveAndWait())
      ++met;
    else
      ++missed;
  };
  std::atomic<bool> a_done{false}, b_done{false};
  LiveHost a, b;
  a.on_data = [&](ComID) { meet_once(a_done); };
  b.on_data = [&](ComID) { meet_once(b_done); };
  // Opened and polled from two host threads, which stay alive until the rendezvous.
  std::atomic<bool> release{false};
  auto open_and_poll = [&](LiveHost& host, const std::string& address) {
    if (host.Connect(address)) StartPolling(host.id);
    WaitFor([&] { return release.load(); }, 60s);
  };
  std::thread ta(open_and_poll, std::ref(a), module_a->Address());
  std::thread tb(open_and_poll, std::ref(b), module_b->Address());
  EXPECT_TRUE(WaitFor([&] { return met + missed == 2; }, 2 * kRendezvousDeadline + 10s));
  release = true;
  ta.join();
  tb.join();
  EXPECT_EQ(met, 2) << "the two callbacks did not run at the same time";
  _Brivex_CloseConnection(&a.id);
  _Brivex_CloseConnection(&b.id);
}

// Two connections on different loops close each other from inside their callbacks, at the
// same moment, while host threads close them too: nobody waits for ever, nothing comes
// after a host's close has returned, and both connections end at their modules.
TEST(LoopThreads, ClosesFromAnyThreadAndFromInsideCallbacksAcrossLoops) {
  if (Cores() < 2) GTEST_SKIP() << "one core: the library runs a single loop";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto module_a = brivex::test::StartSimulatorOnFreeLoopback();
    auto module_b = brivex::test::StartSimulatorOnFreeLoopback();
    ASSERT_NE(module_a, nullptr);
    ASSERT_NE(module_b, nullptr);
    Rendezvous rendezvous;
    std::atomic<ComID> a_handle{nullptr}, b_handle{nullptr};
    std::atomic<bool> a_done{false}, b_done{false};
    std::atomic<int> met{0}, closed_inside{0};
    std::atomic<bool> host_closed{false};
    std::atomic<int> after_close{0};
    auto close_other = [&](std::atomic<bool>& done, std::atomic<ComID>& other) {
      if (host_closed) ++after_close;
      if (done.exchange(true)) return;
      if (rendezvous.ArriveAndWait()) ++met;
      ComID copy = other.load();  // the callback's own variable for the other's handle
      _Brivex_CloseConnection(&copy);
      ++closed_inside;
    };
    LiveHost a, b;
    a.on_data = [&](ComID) { close_other(a_done, b_handle); };
    b.on_data = [&](ComID) { close_other(b_done, a_handle); };
    // Each opening thread stays until the end; it closes its own connection too, once the
    // callbacks have closed each other (round 0), while they do (round 1), or never (round 2:
    // the main thread does).
    std::atomic<bool> go_close{false};
    auto run = [&](LiveHost& host, std::atomic<ComID>& handle, const std::string& address) {
      if (host.Connect(address)) {
        handle = host.id;
        StartPolling(host.id);
      }
      if (round == 1) {
        WaitFor([&] { return met.load() > 0; }, kRendezvousDeadline);
      } else {
        WaitFor([&] { return go_close.load(); }, 60s);
      }
      if (round != 2) {
        ComID copy = handle.load();
        _Brivex_CloseConnection(&copy);
      }
    };
    std::thread ta(run, std::ref(a), std::ref(a_handle), module_a->Address());
    std::thread tb(run, std::ref(b), std::ref(b_handle), module_b->Address());
    EXPECT_TRUE(WaitFor([&] { return closed_inside == 2; }, 2 * kRendezvousDeadline));
    go_close = true;
    ta.join();
    tb.join();
    // The host's own closes, from this thread: each returns once its connection is gone.
    _Brivex_CloseConnection(&a.id);
    _Brivex_CloseConnection(&b.id);
    host_closed = true;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(met, 2);
    EXPECT_EQ(closed_inside, 2);
    EXPECT_EQ(after_close, 0) << "a callback came after the host's close had returned";
    EXPECT_TRUE(module_a->WaitFor([](const auto& c) { return c.open_connections == 0; }, 5s));
    EXPECT_TRUE(module_b->WaitFor([](const auto& c) { return c.open_connections == 0; }, 5s));
  }
}

// A callback of a connection opened from one thread closes the connections opened from
// other threads (other loops) and its own loop's, one after the other, while those poll.
TEST(LoopThreads, ACallbackClosesConnectionsOfEveryLoop) {
  constexpr int kThreads = 3;
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  for (int k = 0; k < kThreads + 1; ++k) {
    modules.push_back(brivex::test::StartSimulatorOnFreeLoopback());
    ASSERT_NE(modules.back(), nullptr);
  }
  std::vector<std::unique_ptr<LiveHost>> hosts;
  for (int k = 0; k < kThreads + 1; ++k) hosts.push_back(std::make_unique<LiveHost>());
  std::vector<std::atomic<ComID>> handles(kThreads + 1);
  std::atomic<bool> armed{false};
  std::atomic<bool> closer_done{false};
  // Host 0's next callback once armed closes the connections of hosts 1..kThreads; host
  // kThreads is opened on host 0's thread, so one of them is on the closer's own loop.
  hosts[0]->on_data = [&](ComID) {
    if (!armed.exchange(false)) return;
    for (int k = 1; k <= kThreads; ++k) {
      ComID copy = handles[static_cast<size_t>(k)].load();
      _Brivex_CloseConnection(&copy);
    }
    closer_done = true;
  };
  std::atomic<int> opened{0};
  std::atomic<bool> release{false};
  auto open = [&](size_t k) {
    if (hosts[k]->Connect(modules[k]->Address())) {
      handles[k] = hosts[k]->id;
      StartPolling(hosts[k]->id);
      ++opened;
    }
  };
  std::vector<std::thread> threads;
  const Release release_at_end{release, threads};
  threads.emplace_back([&] {
    open(0);
    open(static_cast<size_t>(kThreads));
    WaitFor([&] { return release.load(); }, 60s);
  });
  for (int k = 1; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      open(static_cast<size_t>(k));
      WaitFor([&] { return release.load(); }, 60s);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return opened == kThreads + 1; }, 20s));
  armed = true;
  EXPECT_TRUE(WaitFor([&] { return closer_done.load(); }, 20s));
  for (int k = 1; k <= kThreads; ++k) {
    EXPECT_TRUE(modules[static_cast<size_t>(k)]->WaitFor(
        [](const auto& c) { return c.open_connections == 0; }, 5s))
        << "connection " << k;
  }
  // Host 0's connection still polls.
  const size_t before = hosts[0]->ImageCount();
  EXPECT_TRUE(hosts[0]->WaitUntil([&] { return hosts[0]->images.size() > before + 10; }, 5s));
  release = true;
  for (std::thread& thread : threads) thread.join();
  for (auto& host : hosts) _Brivex_CloseConnection(&host->id);
}

}  // namespace
}  // namespace exports_test
