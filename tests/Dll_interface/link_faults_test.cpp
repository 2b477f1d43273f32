// A plant's ordinary faults against the simulated module on loopback, as a host polling
// through the exported interface sees them: a module slower than the answer wait, a
// module that reboots while polled, a module whose answers name unknown registers. Each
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

// Answers with good checksums that name registers the module does not have: the peer is
// as broken as one sending damaged frames, dropped after 16 in a row, and its entries
// carry its address and are summed up.
TEST_F(LinkFaults, AModuleAnsweringWithUnknownRegistersIsDroppedAndLoggedBriefly) {
  SetFaults([](auto& f) { f.unknown_register = true; });
  PollInputs(10);
  ASSERT_TRUE(host.WaitUntil([&] { return !host.events.empty() && host.events.back() == 0; }));
  EXPECT_EQ(host.events, (std::vector<int32_t>{1, 2, 0}));
  const std::vector<std::string> entries = EntriesOf(address);
  EXPECT_LE(entries.size(), 20u);
  EXPECT_EQ(Count(entries, "Connection dropped: 16 damaged frames in a row."), 1u);
  EXPECT_GE(Count(entries, "Register address of received data unknown"), 1u);
}

}  // namespace
}  // namespace exports_test
