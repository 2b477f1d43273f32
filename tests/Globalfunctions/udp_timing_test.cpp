// The times users rely on in the UDP operations, against one module on its own loopback
// address (no broadcast): the opening test keeps asking for its whole 2000 ms, so a late
// or lossy module passes; the scan finds a late module and stays open 200 ms after the
// last answer it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Globalfunctions/log_capture.h"
#include "Globalfunctions/loopback_module.h"
#include "Globalfunctions/udp_peer.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"
#include "support/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kNotFound[] = "Address IP not found on the network\t(MakeInitialTYPETest)";

std::array<int32_t, 4> AddressOf(const std::string& text) {
  std::array<int32_t, 4> a{};
  EXPECT_EQ(std::sscanf(text.c_str(), "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]), 4) << text;
  return a;
}

std::unique_ptr<brivex::sim::SimulatedModule> StartModule(const brivex::sim::Faults& faults) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  if (module) module->SetFaults(faults);
  return module;
}

TEST(OpeningTestTiming, ALateAnswerIsTakenWithinTheWait) {
  const struct {
    const char* what;
    int delay_ms;
    bool accepted;
  } cases[] = {
      {"after the first resend", 300, true},
      {"after six resends", 1500, true},
      {"after the wait", 2300, false},  // the wait is a bound, not the first answer's time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testlog::LogCapture log;
    brivex::sim::Faults faults;
    faults.udp_reply_delay_ms = c.delay_ms;
    auto module = StartModule(faults);
    ASSERT_NE(module, nullptr);
    const auto address = AddressOf(module->Address());
    InitialTestCapture capture;
    const auto start = Clock::now();
    EXPECT_EQ(MakeInitialTYPETest(address.data(), &capture), c.accepted);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(std::min(c.delay_ms, 2000)));
    EXPECT_LT(took, 6s);
    if (c.accepted) {
      EXPECT_EQ(capture.Type, 8);
      EXPECT_EQ(capture.Model, 0);
      EXPECT_TRUE(log.Entries().empty());
    } else {
      EXPECT_EQ(capture.Type, 0);
      EXPECT_EQ(log.Entries(), (std::vector<testlog::Entry>{{module->Address(), kNotFound}}));
    }
  }
}

// Half of the answers lost. A test asks every 250 ms within its 2000 ms, 8 times in all,
// and fails only when all 8 answers are lost: 1 - 0.5^8 = 99.6 % of tests pass. Of 100,
// at least 95 (19 in 20): more than 5 fail in about 3 runs in a million. One that gave up
// after its first question would pass half the time.
TEST(OpeningTestTiming, HalfTheAnswersLostStillPasses) {
  testlog::LogCapture log;
  brivex::sim::Faults faults;
  faults.udp_loss_percent = 50;
  auto module = StartModule(faults);
  ASSERT_NE(module, nullptr);
  const auto address = AddressOf(module->Address());
  constexpr int kTests = 100;
  // All at once (each test asks from a socket of its own), so the run takes one wait.
  std::vector<char> passed(kTests, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTests; ++i) {
    threads.emplace_back([&, i] { passed[i] = MakeInitialTYPETest(address.data(), nullptr); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(std::count(passed.begin(), passed.end(), 1), kTests * 19 / 20);
  EXPECT_GT(module->GetCounters().udp_answers_lost, 0) << "the loss was not applied";
}

TEST(ScanTiming, AModuleThatAnswersLateIsFound) {
  constexpr auto kDelay = 100ms;
  testlog::LogCapture log;
  brivex::sim::Faults faults;
  faults.udp_reply_delay_ms = static_cast<int>(kDelay.count());
  auto module = StartModule(faults);
  ASSERT_NE(module, nullptr);
  std::array<ModuleDescription, 4> table{};
  const auto start = Clock::now();
  const int32_t count = udp::Scan(module->Address(), table.data(), 4);
  const auto took = Clock::now() - start;
  ASSERT_EQ(count, 1);
  const auto mac = brivex::sim::Identity{}.mac;
  for (size_t k = 0; k < mac.size(); ++k) EXPECT_EQ(table[0].EthernetMac[k], mac[k]) << k;
  const auto sender = AddressOf(module->Address());
  EXPECT_TRUE(std::equal(sender.begin(), sender.end(), table[0].SenderAddress));
  // No answer can come before the delay, and the scan stays open 200 ms after the last.
  EXPECT_GE(took, kDelay + 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(log.Entries().empty());
}

// The module answers the first request twice, 50 ms apart, with a MAC of its own in each
// answer so that the table shows which of them the scan took. Measured from the time each
// answer was sent, which is before it arrived, the scan's stay after the last one it took
// is never overstated.
TEST(ScanTiming, TheScanStaysOpen200msAfterTheLastAnswer) {
  testlog::LogCapture log;
  testnet::UdpPeer module{udp::kModulePort};
  ASSERT_TRUE(module.Bound());
  std::array<Clock::time_point, 2> sent{};  // of the answers whose MAC ends in 1 and 2
  std::thread script([&] {
    if (!module.AwaitRequest(3000)) return;
    sent[0] = Clock::now();
    module.SendTo(module.Asker(), testnet::ScanAnswer(1));
    std::this_thread::sleep_for(50ms);
    sent[1] = Clock::now();
    module.SendTo(module.Asker(), testnet::ScanAnswer(2));
    // The scan's later requests go unanswered.
  });
  std::array<ModuleDescription, 4> table{};
  const auto start = Clock::now();
  const int32_t count = udp::Scan(module.AddressText(), table.data(), 4);
  const auto ended = Clock::now();
  script.join();
  ASSERT_GE(count, 1);
  ASSERT_LE(count, 2);
  Clock::time_point last_taken{};
  for (int32_t k = 0; k < count; ++k) {
    const int32_t mac_last = table[static_cast<size_t>(k)].EthernetMac[5];
    ASSERT_TRUE(mac_last == 1 || mac_last == 2) << mac_last;
    last_taken = std::max(last_taken, sent[static_cast<size_t>(mac_last - 1)]);
  }
  EXPECT_GE(ended - last_taken, 200ms);
  EXPECT_LT(ended - start, 5s);
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
