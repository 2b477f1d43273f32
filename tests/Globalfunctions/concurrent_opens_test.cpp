// Opens on many host threads at once, through the exported interface: an address that
// never answers the opening test costs its own open the whole wait, and no other open
// waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "support/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void OnData(void*, const RegisterImage*, ComID) {}
void OnEvent(void*, int32_t, ComID) {}

struct Open {
  std::string address;
  bool live = false;
  bool opened = false;
  Clock::duration took{};
  ComID id = nullptr;
};

void RunOpen(Open* open) {
  int32_t values[4] = {};
  if (std::sscanf(open->address.c_str(), "%d.%d.%d.%d", &values[0], &values[1], &values[2],
                  &values[3]) != 4)
    return;
  const auto start = Clock::now();
  open->opened =
      _Brivex_OpenConnection_MAINPORT(values, OnData, nullptr, OnEvent, nullptr, &open->id);
  open->took = Clock::now() - start;
}

TEST(ConcurrentOpens, ASilentAddressHoldsBackOnlyItsOwnOpen) {
  constexpr int kLive = 12;
  constexpr int kSilentModules = 2;  // read the UDP request, never answer it
  constexpr int kNobody = 2;         // addresses where nothing listens
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  std::vector<Open> opens;
  for (int i = 0; i < kLive + kSilentModules; ++i) {
    auto module = brivex::test::StartSimulatorOnFreeLoopback();
    ASSERT_NE(module, nullptr);
    Open open;
    open.address = module->Address();
    open.live = i < kLive;
    if (!open.live) {
      brivex::sim::Faults faults;
      faults.udp_no_reply = true;
      module->SetFaults(faults);
    }
    opens.push_back(open);
    modules.push_back(std::move(module));
  }
  for (int i = 0; i < kNobody; ++i) {
    Open open;
    open.address = brivex::test::RandomLoopbackAddress();
    opens.push_back(open);
  }

  // The silent ones first, so that each live open starts while they all wait.
  std::vector<std::thread> threads;
  for (Open& open : opens)
    if (!open.live) threads.emplace_back(RunOpen, &open);
  std::this_thread::sleep_for(200ms);
  for (Open& open : opens)
    if (open.live) threads.emplace_back(RunOpen, &open);
  for (std::thread& thread : threads) thread.join();

  for (const Open& open : opens) {
    SCOPED_TRACE(open.address);
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(open.took).count();
    if (open.live) {
      EXPECT_TRUE(open.opened);
      // Well before the silent ones' 2000 ms, which are all under way meanwhile.
      EXPECT_LT(took_ms, 1000);
    } else {
      EXPECT_FALSE(open.opened);
      EXPECT_EQ(open.id, nullptr);
      EXPECT_GE(took_ms, 1990);
      // They wait side by side: one after the other, the last would need 8 s.
      EXPECT_LT(took_ms, 3900);
    }
  }
  for (Open& open : opens) {
    if (open.id != nullptr) {
      EXPECT_TRUE(_Brivex_CloseConnection(&open.id));
    }
  }
}

}  // namespace
