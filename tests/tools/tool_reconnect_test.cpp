// `brivex poll` while its module goes away: with --reconnect it rides through a restart
// of the module, says when the link was lost and when it was back, and misses no reply of
// the module once back; without, it ends as it always did.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "support/sim_fixture.h"

namespace {

using brivex::test::Describe;
using brivex::test::RunTool;
using brivex::test::ToolRun;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "2026-12-15T23:44:50.061Z ..." at the start of a line.
system_clock::time_point UtcStamp(const std::string& line) {
  struct tm parts {};
  int millis = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    ADD_FAILURE() << "no time stamp: " << line;
    return {};
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return system_clock::from_time_t(timegm(&parts)) + milliseconds(millis);
}

class ToolReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = brivex::test::StartSimulatorOnFreeLoopback();
    ASSERT_NE(module_, nullptr);
    address_ = module_->Address();
  }

  // Stops the module once it has answered `answers` polls; true when it did in time.
  bool StopAfter(int answers) {
    const bool polled = module_->WaitFor(
        [&](const brivex::sim::Counters& c) { return c.main_answers_sent >= answers; },
        seconds(10));
    module_.reset();
    return polled;
  }

  void StartAgain() {
    brivex::sim::Options again;
    again.address = address_;
    module_ = std::make_unique<brivex::sim::SimulatedModule>(again);
    std::string error;
    ASSERT_TRUE(module_->Start(&error)) << error;
  }

  std::unique_ptr<brivex::sim::SimulatedModule> module_;
  std::string address_;
};

TEST_F(ToolReconnect, PollRidesThroughARestartReportsTheGapAndMissesNoReplyOnceBack) {
  constexpr int kReplies = 40;
  auto poll = std::async(std::launch::async, [&] {
    return RunTool({"poll", address_, "--period", "100", "--count", std::to_string(kReplies),
                    "--reconnect", "--utc", "INPUTS"},
                   "", seconds(60));
  });
  ASSERT_TRUE(StopAfter(5));
  std::this_thread::sleep_for(milliseconds(1500));
  StartAgain();
  const system_clock::time_point restarted = system_clock::now();
  ToolRun run = poll.get();
  ASSERT_EQ(run.status, 0) << Describe(run);

  std::vector<std::string> lines = Lines(run.out);
  int lost = -1, back = -1, replies = 0, after_back = 0;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const std::string& line = lines[i];
    if (line.find(" lost: " + address_ + ": ") != std::string::npos) {
      EXPECT_EQ(lost, -1) << run.out;
      lost = i;
    } else if (line.find(" back: " + address_ + " after ") != std::string::npos) {
      EXPECT_EQ(back, -1) << run.out;
      back = i;
    } else if (line.find("  INPUTS=") != std::string::npos) {
      ++replies;
      if (back >= 0) ++after_back;
    }
  }
  ASSERT_GE(lost, 0) << run.out;
  ASSERT_GT(back, lost) << run.out;
  EXPECT_EQ(replies, kReplies);
  EXPECT_NE(lines[back + 1].find("after gap  INPUTS="), std::string::npos) << run.out;

  // Back within 1 s of the module, plus the delay in force (at most 2 s after 1.5 s down)
  // and the 2 s opening test of a try that asked while the module was still down.
  EXPECT_LT(UtcStamp(lines[back]) - restarted, seconds(5)) << lines[back];
  EXPECT_LT(UtcStamp(lines[back + 1]) - UtcStamp(lines[back]), seconds(1)) << run.out;
  // Every answer the new module sent is a reply line: none was lost after the return (but
  // one that may have left as the tool closed after its last reply).
  const int unprinted = module_->GetCounters().main_answers_sent - after_back;
  EXPECT_GE(unprinted, 0) << run.out;
  EXPECT_LE(unprinted, 1) << run.out;
  EXPECT_NE(run.out.find("\n1 gap without replies: "), std::string::npos) << run.out;
  // The interval across the gap stays out of the statistics.
  EXPECT_NE(run.out.find(std::to_string(kReplies) + " replies; interval between replies: count " +
                         std::to_string(kReplies - 2) + " "),
            std::string::npos)
      << run.out;
}

TEST_F(ToolReconnect, WithoutReconnectALossEndsThePollWithItsStatistics) {
  auto poll = std::async(std::launch::async, [&] {
    return RunTool({"poll", address_, "--period", "50", "INPUTS"}, "", seconds(30));
  });
  ASSERT_TRUE(StopAfter(3));
  ToolRun run = poll.get();
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.err.find("brivex: connection to " + address_ + " lost\n"), std::string::npos)
      << Describe(run);
  EXPECT_NE(run.out.find(" replies; interval between replies: count "), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("gap"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("lost:"), std::string::npos) << run.out;
}

}  // namespace
