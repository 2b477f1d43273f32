// Closes that race each other, or the open that installs the transport: every one of
// them returns only once the connection is gone, so no callback starts after any close
// has returned. And an open from inside a callback is refused at once, so that the other
// connections' callbacks keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Dll_interface/live_host.h"
#include "support/sim_fixture.h"

namespace exports_test {
namespace {

// A polling host that counts, at the entry of each callback, the ones that start after
// some close of its connection has returned.
struct CountingHost {
  std::atomic<bool> close_returned{false};
  std::atomic<int> data_calls{0};
  std::atomic<int> event_calls{0};
  std::atomic<int> calls_after_close{0};
  std::atomic<ComID> first_event_handle{nullptr};
  // Called inside the data callback, after the counting (may close the connection).
  std::function<void(ComID)> inside_data;
  // Called inside Com_Event with the first state, after the counting.
  std::function<void(ComID)> inside_first_event;

  static void OnData(void* user, const RegisterImage*, ComID id) {
    auto* host = static_cast<CountingHost*>(user);
    if (host->close_returned) ++host->calls_after_close;
    ++host->data_calls;
    if (host->inside_data) host->inside_data(id);
  }
  static void OnEvent(void* user, int32_t, ComID id) {
    auto* host = static_cast<CountingHost*>(user);
    if (host->close_returned) ++host->calls_after_close;
    ComID none = nullptr;
    const bool first = host->first_event_handle.compare_exchange_strong(none, id);
    ++host->event_calls;
    if (first && host->inside_first_event) host->inside_first_event(id);
  }
  bool Open(const std::vector<int32_t>& ip, ComID* id) {
    return _Brivex_OpenConnection_MAINPORT(ip.data(), &OnData, this, &OnEvent, this, id);
  }
};

// Bounded wait for a condition that callbacks make true.
bool WaitFor(const std::function<bool()>& done, Clock::duration limit = 5s) {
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

// After the closes: nothing more comes, and the module sees the connection go.
void ExpectGone(CountingHost& host, brivex::sim::SimulatedModule& module, ComID handle) {
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host.calls_after_close, 0);
  EXPECT_FALSE(_Brivex_Read_TYPE(handle));
  EXPECT_TRUE(module.WaitFor([](const auto& c) { return c.open_connections == 0; }, 5s));
}

// Several threads close one polling handle at once, each through its own copy of the
// handle variable; in one row the data callback joins in with a close of its own.
TEST(ExportsCloseRace, ConcurrentClosesOfOneHandleAllWaitUntilItIsGone) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  const std::vector<int32_t> ip = AddressValues(module->Address());
  struct Case {
    const char* name;
    int threads;
    bool callback_closes_too;
  };
  const Case cases[] = {{"two threads", 2, false},
                        {"four threads", 4, false},
                        {"a thread and the data callback", 1, true}};
  constexpr int kRounds = 25;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      CountingHost host;
      std::atomic<bool> go{false};
      std::atomic_flag closed_inside = ATOMIC_FLAG_INIT;
      if (test.callback_closes_too) {
        host.inside_data = [&go, &closed_inside, &host](ComID id) {
          if (!go || closed_inside.test_and_set()) return;
          ComID variable = id;
          EXPECT_TRUE(_Brivex_CloseConnection(&variable));
          EXPECT_EQ(variable, nullptr);
          host.close_returned = true;
        };
      }
      ComID id = nullptr;
      ASSERT_TRUE(host.Open(ip, &id)) << LastError();
      StartPolling(id);
      ASSERT_TRUE(WaitFor([&] { return host.data_calls >= 3; }));
      std::vector<std::thread> closers;
      for (int t = 0; t < test.threads; ++t) {
        closers.emplace_back([&, copy = id]() mutable {
          while (!go) std::this_thread::yield();
          EXPECT_TRUE(_Brivex_CloseConnection(&copy));
          EXPECT_EQ(copy, nullptr);
          host.close_returned = true;
        });
      }
      go = true;
      for (std::thread& closer : closers) closer.join();
      ExpectGone(host, *module, id);
      if (HasFailure()) return;
    }
  }
}

// A thread closes the handle the first Com_Event hands out, while the open call that
// installs the transport may still be running; and the close can also come from inside
// that first Com_Event, racing a close from another thread.
TEST(ExportsCloseRace, ACloseRacingTheOpenWaitsForTheTransport) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  const std::vector<int32_t> ip = AddressValues(module->Address());
  constexpr int kRounds = 25;
  for (bool inside_too : {false, true}) {
    SCOPED_TRACE(inside_too ? "and from inside Com_Event" : "from another thread");
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      CountingHost host;
      if (inside_too) {
        host.inside_first_event = [&host](ComID id) {
          ComID variable = id;
          EXPECT_TRUE(_Brivex_CloseConnection(&variable));
          host.close_returned = true;
        };
      }
      std::thread closer([&] {
        ComID handle = nullptr;
        if (!WaitFor([&] { return (handle = host.first_event_handle.load()) != nullptr; })) {
          ADD_FAILURE() << "no Com_Event";
          return;
        }
        EXPECT_TRUE(_Brivex_CloseConnection(&handle));
        host.close_returned = true;
      });
      ComID id = nullptr;
      const bool opened = host.Open(ip, &id);
      closer.join();
      ASSERT_TRUE(opened) << LastError();
      ExpectGone(host, *module, id);
      ComID stale = id;  // the closes have ended it: a last close returns at once
      EXPECT_TRUE(_Brivex_CloseConnection(&stale));
      if (HasFailure()) return;
    }
  }
}

// An open from inside a callback is refused at once, with its reason, instead of running
// the opening test on the event thread; another connection's callbacks keep coming.
TEST(ExportsOpen, FromInsideACallbackIsRefusedAndOthersKeepGoing) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  const std::vector<int32_t> ip = AddressValues(module->Address());
  CountingHost other;
  ComID other_id = nullptr;
  ASSERT_TRUE(other.Open(ip, &other_id)) << LastError();
  StartPolling(other_id);
  ASSERT_TRUE(WaitFor([&] { return other.data_calls >= 3; }));

  enum class Inside { kData, kComEvent };
  const std::pair<const char*, Inside> cases[] = {{"Data_Received_MAINPORT", Inside::kData},
                                                  {"Com_Event", Inside::kComEvent}};
  for (const auto& [callback, inside] : cases) {
    SCOPED_TRACE(callback);
    CountingHost host;
    std::atomic<bool> tried{false};
    std::atomic<bool> refused{false};
    std::string message;  // written inside the callback before `tried`
    auto open_here = [&](ComID) {
      if (tried) return;
      // The module would pass the opening test: only where the call comes from refuses it.
      ComID inner = nullptr;
      refused = !_Brivex_OpenConnection_MAINPORT(ip.data(), &CountingHost::OnData, &host,
                                                 &CountingHost::OnEvent, &host, &inner) &&
                inner == nullptr;
      message = LastError();
      tried = true;
    };
    if (inside == Inside::kData)
      host.inside_data = open_here;
    else
      host.inside_first_event = open_here;
    ComID id = nullptr;
    ASSERT_TRUE(host.Open(ip, &id)) << LastError();
    if (inside == Inside::kData) StartPolling(id);
    ASSERT_TRUE(WaitFor([&] { return tried.load(); }));
    EXPECT_TRUE(refused);
    EXPECT_EQ(message,
              "Cannot open a connection from inside a callback of the library"
              "\t(Brivex_OpenConnection_MAINPORT)");
    // The other connection goes on being served.
    const int before = other.data_calls;
    EXPECT_TRUE(WaitFor([&] { return other.data_calls >= before + 5; }));
    EXPECT_TRUE(_Brivex_CloseConnection(&id));
  }
  EXPECT_TRUE(_Brivex_CloseConnection(&other_id));
}

}  // namespace
}  // namespace exports_test
