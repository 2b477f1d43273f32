// A plant's everyday link faults, on the lab's private network: a cable pulled while a
// module is polled or idle, pulled for less than the bound, a module that vanishes without
// a word, and a lossy link under fresh opens. run_lab.sh runs them in their own phase,
// with modules 15 to 17 (lab_plan.h) and nftables in the modules' namespaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Dll_interface/live_host.h"
#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/log_capture.h"
#include "network/lab_plan.h"
#include "network/lab_script.h"
#include "platform/tcp_socket.h"

namespace {

using exports_test::Clock;
using exports_test::LiveHost;
using lab::AskLab;
using namespace std::chrono_literals;

constexpr char kConnectionLost[] =
    "Connection lost: no answer from the module for 10 s\t(Com_Event)";
const auto kBound = std::chrono::milliseconds(platform::kDeadLinkBoundMs);
// What the bound allows on top: the loop's turn and the stack's timer grain.
constexpr auto kSlack = 700ms;

std::string AddressOf(int module) {
  return IPAddressToText(lab::Planned(module).address.data());
}

// Module 15's link, mended again however the test ends.
class CutLink {
 public:
  bool Cut() { return AskLab("--link", lab::kCutModule, "drop"); }
  ~CutLink() { EXPECT_TRUE(AskLab("--link", lab::kCutModule, "pass")); }
};

void PollInputs(LiveHost& host, int period_ms) {
  ASSERT_TRUE(_Brivex_Read_INPUTS(true, host.id));
  ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(period_ms, host.id));
  ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
}

bool Ended(LiveHost& host) {
  return host.WaitUntil([&] { return host.events.back() == 0; }, kBound + kSlack + 2s);
}

// Whether polled, idle or mid-exchange, a link that stops carrying anything is reported
// within the bound: 2 then 0, state 0, one entry saying what happened.
TEST(LabLink, APulledCableIsReportedWithinTheBound) {
  for (const bool polled : {true, false}) {
    SCOPED_TRACE(polled ? "polled" : "idle");
    testlog::LogCapture log;
    LiveHost host;
    ASSERT_TRUE(host.Connect(AddressOf(lab::kCutModule)));
    if (polled) {
      PollInputs(host, 100);
      ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= 5; }));
    }
    CutLink link;
    ASSERT_TRUE(link.Cut());
    const auto cut = Clock::now();
    ASSERT_TRUE(Ended(host));
    EXPECT_LE(Clock::now() - cut, kBound + kSlack);
    EXPECT_EQ(host.events, (std::vector<int32_t>{1, 2, 0}));
    EXPECT_EQ(_Brivex_GetStateCommunication(host.id), 0);
    size_t lost = 0;
    for (const testlog::Entry& e : log.Entries()) lost += e.text == kConnectionLost ? 1 : 0;
    EXPECT_EQ(lost, 1u);
    EXPECT_LE(log.Entries().size(), 20u);
  }
}

// Pulled for less than the bound: the connection lives on, and when the link is back the
// requests that could not leave meanwhile do not come back as a burst of stale answers:
// polling resumes at its pace.
TEST(LabLink, ACablePulledForAWhileGivesNoBurstWhenItIsBack) {
  testlog::LogCapture log;
  LiveHost host;
  ASSERT_TRUE(host.Connect(AddressOf(lab::kCutModule)));
  PollInputs(host, 100);
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= 5; }));
  size_t before_mend = 0;
  {
    CutLink link;
    ASSERT_TRUE(link.Cut());
    std::this_thread::sleep_for(5s);
    before_mend = host.ImageCount();
  }
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= before_mend + 10; }, 15s));
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.events, (std::vector<int32_t>{1})) << "the connection lived on";
  for (size_t i = before_mend + 1; i < host.images.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(host.image_times[i] - host.image_times[i - 1], 50ms) << "a burst";
  }
}

// Power lost behind a switch: the module's link and namespace go away without a FIN.
TEST(LabLink, AModuleThatVanishesIsReportedWithinTheBound) {
  testlog::LogCapture log;
  LiveHost host;
  ASSERT_TRUE(host.Connect(AddressOf(lab::kVanishingModule)));
  PollInputs(host, 100);
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= 5; }));
  ASSERT_TRUE(AskLab("--vanish", lab::kVanishingModule));
  const auto gone = Clock::now();
  ASSERT_TRUE(Ended(host));
  EXPECT_LE(Clock::now() - gone, kBound + kSlack);
  EXPECT_EQ(host.events, (std::vector<int32_t>{1, 2, 0}));
  size_t lost = 0;
  for (const testlog::Entry& e : log.Entries()) lost += e.text == kConnectionLost ? 1 : 0;
  EXPECT_EQ(lost, 1u);
}

// One UDP datagram in ten lost each way (the module drops its answers, the link the
// requests): every fresh open still passes its opening test.
TEST(LabLink, FortyOpensOverALossyLinkAllSucceed) {
  ASSERT_TRUE(AskLab("--link", lab::kLossyModule, "lossy"));
  int opened = 0;
  for (int i = 0; i < 40; ++i) {
    LiveHost host;
    if (host.Connect(AddressOf(lab::kLossyModule))) ++opened;
  }
  EXPECT_TRUE(AskLab("--link", lab::kLossyModule, "pass"));
  EXPECT_EQ(opened, 40);
}

}  // namespace
