// A plant's ordinary faults against the simulated module on loopback, as a host polling
// through the exported interface sees them: a module slower than the answer wait, a
// module that reboots while polled, a module whose answers name unknown registers, a
// module that keeps its link up but answers nothing. Each
// answer must reach the host as the answer to its own request, and the log must stay
// small however long the fault lasts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Dll_interface/live_host.h"
#include "support/sim_fixture.h"

namespace exports_test {
namespace {

using brivex::sim::SimulatedModule;

constexpr uint16_t kReadRequest = 0x0021;
constexpr char kLateDropped[] = "Late answer dropped: its request was given up\t(ReceivedRawData)";

// The entries of this module's address (each test's module has an address of its own).
std::vector<std::string> EntriesOf(const std::string& address) {
  std::ifstream file(BRIVEX_LOG_FILE, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  std::string field = address;
  field.resize(15, ' ');
  field += "\t";
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(contents, line)) {
    const size_t at = line.find(field);
    if (at != std::string::npos) entries.push_back(line.substr(at + field.size()));
  }
  return entries;
}

size_t Count(const std::vector<std::string>& entries, const std::string& text) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                           [&](const auto& e) { return e.rfind(text, 0) == 0; }));
}

class LinkFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    module = brivex::test::StartSimulatorOnFreeLoopback();
    ASSERT_NE(module, nullptr);
    address = module->Address();
    ASSERT_TRUE(host.Connect(address)) << LastError();
  }
  void SetFaults(const std::function<void(brivex::sim::Faults&)>& change) {
    brivex::sim::Faults faults = module->GetFaults();
    change(faults);
    module->SetFaults(faults);
  }
  void PollInputs(int period_ms) {
    ASSERT_TRUE(_Brivex_Read_INPUTS(true, host.id));
    ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(period_ms, host.id));
    ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
  }

  std::unique_ptr<SimulatedModule> module;
  std::string address;
  LiveHost host;
};

// A module answering just within the wait keeps its connection and every answer; one
// answering just past it has each answer dropped as late, never handed over as the
// answer to the request after it (which it would carry 3 s old).
class SlowModule : public LinkFaults, public ::testing::WithParamInterface<int> {};

TEST_P(SlowModule, AnAnswerPastTheWaitIsNeverTakenForTheNextRequestsAnswer) {
  const int delay_ms = GetParam();
  const bool delivered = delay_ms < 3000;
  SetFaults([&](auto& f) { f.reply_delay_ms = delay_ms; });
  PollInputs(100);
  std::this_thread::sleep_for(6500ms);
  ASSERT_TRUE(_Brivex_RepetitiveAskStop(host.id));
  std::this_thread::sleep_for(3500ms);  // the last answer on its way
  const brivex::sim::Counters seen = module->GetCounters();
  const std::vector<std::string> entries = EntriesOf(address);
  ASSERT_GE(seen.main_answers_sent, 2);
  // One request at a time: the next left only once the one before was answered.
  EXPECT_LE(seen.Frames(kReadRequest), seen.main_answers_sent + 1);
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.events, (std::vector<int32_t>{1})) << "the connection stays open";
  if (delivered) {
    EXPECT_EQ(host.images.size(), static_cast<size_t>(seen.main_answers_sent));
    for (const RegisterImage& r : host.images) EXPECT_TRUE(r.INPUTSReceived);
    EXPECT_EQ(Count(entries, kLateDropped), 0u);
  } else {
    EXPECT_TRUE(host.images.empty());
    EXPECT_EQ(Count(entries, kLateDropped), static_cast<size_t>(seen.main_answers_sent));
  }
}

INSTANTIATE_TEST_SUITE_P(JustWithinAndJustPastTheWait, SlowModule, ::testing::Values(2900, 3100));

// A module that goes away while polled (and a host that keeps asking): the connection
// reports its end, polling waits without sending, and the log gets a handful of entries
// however long it lasts, not one per tick.
TEST_F(LinkFaults, AModuleGoneWhilePolledCostsTheLogAFewEntries) {
  PollInputs(50);
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= 3; }));
  module->Stop();
  ASSERT_TRUE(host.WaitUntil([&] { return host.events.back() == 0; }));
  EXPECT_EQ(_Brivex_GetStateCommunication(host.id), 0);
  const auto until = Clock::now() + 3s;
  for (int i = 0; i < 60 && Clock::now() < until; ++i) {
    ASSERT_TRUE(_Brivex_Read_TYPE(host.id));
    _Brivex_SendData_MAINPORT(host.id);  // as a host that has not noticed would
    std::this_thread::sleep_for(50ms);
  }
  const size_t after_three_seconds = EntriesOf(address).size();
  std::this_thread::sleep_for(2s);
  const std::vector<std::string> entries = EntriesOf(address);
  EXPECT_LE(entries.size(), 20u);
  EXPECT_EQ(entries.size(), after_three_seconds) << "no more entries as the fault goes on";
  EXPECT_EQ(Count(entries, "Connection not open: polling waits for it"), 1u);
}

// A module that keeps its link up (every byte acknowledged) but leaves a request
// unanswered: silent while polled, or answering one on-demand read 5.7 s late, past the
// request's 3 s wait and the 2.5 s of quiet after it. The protocol has no request id, so
// that answer would pass for the next request's: the connection is dropped as a broken
// link (2 then 0) with one entry saying why, the next request never leaves, and no answer
// reaches the host. The bound: the request's wait plus the quiet, after the request.
class OwedAnswer : public LinkFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(OwedAnswer, OnAQuietLiveLinkEndsTheConnection) {
  constexpr char kDropped[] = "Connection dropped: the module owes an answer and has sent nothing";
  const bool polled = GetParam();
  SetFaults([&](auto& f) {
    if (polled) {
      f.no_reply = true;
    } else {
      f.reply_delay_ms = 5700;
    }
  });
  const auto asked = Clock::now();
  if (polled) {
    PollInputs(100);
  } else {
    ASSERT_TRUE(_Brivex_Read_OUTPUTS(host.id));
    ASSERT_TRUE(_Brivex_SendData_MAINPORT(host.id));
    ASSERT_TRUE(module->WaitFor(
        [](const brivex::sim::Counters& c) { return c.Frames(kReadRequest) >= 1; }, 5000ms));
    SetFaults([](auto& f) { f.reply_delay_ms = 0; });  // the next answer would come at once
    // The host asks again once its request has timed out, as a host would.
    const auto until = Clock::now() + 10s;
    bool sent = false;
    for (int i = 0; i < 400 && !sent && Clock::now() < until; ++i) {
      ASSERT_TRUE(_Brivex_Read_OUTPUTS(host.id));
      sent = _Brivex_SendData_MAINPORT(host.id);
      if (!sent) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(sent) << "the host's turn comes back at the time-out";
  }
  ASSERT_TRUE(host.WaitUntil([&] { return host.events.back() == 0; }, 20s));
  EXPECT_GE(Clock::now() - asked, 5400ms);
  std::this_thread::sleep_for(700ms);  // past the late answer's time
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.events, (std::vector<int32_t>{1, 2, 0}));
    EXPECT_TRUE(host.images.empty());
  }
  EXPECT_EQ(module->GetCounters().Frames(kReadRequest), 1) << "the next request never left";
  const std::vector<std::string> entries = EntriesOf(address);
  EXPECT_EQ(Count(entries, kDropped), 1u);
  EXPECT_EQ(Count(entries, kLateDropped), 0u);
}

INSTANTIATE_TEST_SUITE_P(SilentWhilePolledOrOneAnswerLate, OwedAnswer, ::testing::Bool());

// Answers that carry the asked register and then one this library does not know (as a
// newer module's might): polling goes on with every answer delivered, the connection
// stays, and the entries carry the module's address and are summed up.
TEST_F(LinkFaults, AModuleAnsweringWithAnUnknownRegisterKeepsItsConnection) {
  SetFaults([](auto& f) { f.unknown_register = true; });
  PollInputs(10);
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= 100; }));
  ASSERT_TRUE(_Brivex_RepetitiveAskStop(host.id));
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.events, (std::vector<int32_t>{1}));
  for (const RegisterImage& r : host.images) EXPECT_TRUE(r.INPUTSReceived);
  const std::vector<std::string> entries = EntriesOf(address);
  EXPECT_LE(entries.size(), 20u);
  EXPECT_EQ(Count(entries, "Connection dropped"), 0u);
  EXPECT_GE(Count(entries, "Register address of received data unknown"), 1u);
}

}  // namespace
}  // namespace exports_test
