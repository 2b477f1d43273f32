// Two hundred connections polled at once from one loop, against simulated modules whose
// inputs count up meanwhile: every answer reaches its host, each connection's callbacks
// come one at a time and in the order the module answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Commanagement/Commanagement.h"
#include "Commanagement/engine_test_support.h"
#include "Senders/polling_sender.h"
#include "support/sim_fixture.h"

namespace {

using engine_test::WaitUntil;
using std::chrono::milliseconds;

// Opens 50 connections to each of 4 simulated modules, polls their inputs while a counter thread
// raises them, then stops and checks what the callbacks stored. Because the inputs never go down,
// a value lower than the one before it reveals answers delivered out of order. The test thread
// watches the atomics in Host while polling runs, and reads the stored values after polling has
// stopped and the loop has been drained.
constexpr int kModules = 4;
constexpr int kPerModule = 50;
constexpr int32_t kPeriodMs = 20;
// A minimum: faster connections go on past it until the slowest gets there.
constexpr size_t kCallsEach = 10;

struct Host {
  static void OnData(void* user, const RegisterImage* r, ComID) {
    auto* host = static_cast<Host*>(user);
    // exchange returns the old value, so true means another callback of this host had not
    // finished.
    if (host->inside.exchange(true)) ++host->overlaps;
    uint32_t value = 0;
    // Packs the 16 inputs into one number: inputs 0 and 2 set give 5.
    for (int k = 0; k < 16; ++k) value |= static_cast<uint32_t>(r->INPUTS[k] != 0) << k;
    // The packed value is at most 0xFFFF, so ~0u cannot be mistaken for real inputs.
    host->inputs.push_back(r->INPUTSReceived ? value : ~0u);  // the loop thread alone
    host->inside = false;
    ++host->calls;
  }
  static void OnState(void* user, int32_t state, ComID) {
    if (state == kStateOpened) static_cast<Host*>(user)->opened = true;
  }

  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<bool> opened{false};
  std::atomic<size_t> calls{0};
  std::vector<uint32_t> inputs;
};

TEST(ManyConnections, TwoHundredPolledAtOnceDeliverEveryAnswerInOrder) {
  engine_test::LogCapture log;
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  for (int m = 0; m < kModules; ++m) {
    modules.push_back(brivex::test::StartSimulatorOnFreeLoopback());
    ASSERT_TRUE(modules.back());
    modules.back()->SetInputs(0);
  }
  std::vector<std::unique_ptr<Host>> hosts;
  // Declared last and so destroyed first, before the hosts its callbacks point to, even when an
  // ASSERT returns early.
  std::vector<std::unique_ptr<CComManagement>> connections;
  for (int i = 0; i < kModules * kPerModule; ++i) {
    hosts.push_back(std::make_unique<Host>());
    auto c = std::make_unique<CComManagement>(InitialTestCapture{8, 0, 2, 5, 0, 0});
    // Connections 0 to 49 go to module 0, 50 to 99 to module 1; the final check relies on the same
    // split.
    c->SetIPAddressText(modules[static_cast<size_t>(i / kPerModule)]->Address());
    c->Host().SetHandle(c.get());
    c->Host().SetMainPort(&Host::OnData, hosts.back().get());
    c->Host().SetComEvent(&Host::OnState, hosts.back().get());
    c->RequestMarks().MarkRead(wire::INPUTS, true);
    // Comes after the callbacks are set, so the opened state has a host to reach.
    c->AttachTransport(true, brivex::sim::kMainPort);
    connections.push_back(std::move(c));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& host : hosts)
          if (!host->opened) return false;
        return true;
      },
      milliseconds(20000)));

  std::atomic<bool> counting{true};
  std::thread counter([&] {
    // The bound keeps the 16-bit value from wrapping to 0, which would look like a wrong order.
    for (uint16_t value = 1; counting && value < 60000; ++value) {
      for (auto& module : modules) module->SetInputs(value);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  for (auto& c : connections) {
    c->RepetitiveSetPeriod(kPeriodMs);
    c->RepetitiveStart();
  }
  // Kept in a variable, since an ASSERT here would return with the counter thread unjoined and end
  // the process.
  const bool all_called = WaitUntil(
      [&] {
        for (const auto& host : hosts)
          if (host->calls < kCallsEach) return false;
        return true;
      },
      milliseconds(60000));
  for (auto& c : connections) c->RepetitiveStop();
  bool all_idle = WaitUntil(
      [&] {
        for (auto& c : connections)
          if (!c->PollingSender().Suspended()) return false;
        return true;
      },
      milliseconds(20000));
  for (auto& c : connections) {
    all_idle = all_idle && c->SendToken().Wait(5000) == platform::WaitResult::Signaled;
    c->SendToken().GiveBack();
  }
  connections.front()->Loop().RunSync([] {});  // callbacks of the last answers have returned
  counting = false;
  counter.join();
  ASSERT_TRUE(all_called);
  ASSERT_TRUE(all_idle);

  for (int m = 0; m < kModules; ++m) {
    size_t delivered = 0;
    for (int i = m * kPerModule; i < (m + 1) * kPerModule; ++i) {
      const Host& host = *hosts[static_cast<size_t>(i)];
      SCOPED_TRACE(i);
      delivered += host.calls;
      EXPECT_EQ(host.overlaps, 0);
      for (size_t k = 0; k < host.inputs.size(); ++k) {
        ASSERT_NE(host.inputs[k], ~0u) << "a callback without its INPUTS";
        if (k > 0) {
          // Equal neighbours are allowed: two polls may fall within one step of the counter.
          ASSERT_LE(host.inputs[k - 1], host.inputs[k]) << "out of order at " << k;
        }
      }
    }
    // One callback per request the module received: no answer lost, none doubled.
    EXPECT_EQ(static_cast<int>(delivered),
              modules[static_cast<size_t>(m)]->GetCounters().Frames(wire::kReadRequest));
  }
  // Read before the transports are closed, so the check covers the polling alone.
  EXPECT_EQ(log.Text(), "");
  for (auto& c : connections) c->DestroyTransport();
}

}  // namespace
