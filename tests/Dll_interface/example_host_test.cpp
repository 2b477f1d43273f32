// The documentation's example hosts, run as their own processes against the simulated
// module: what they print is what the module holds, the polling one follows the module's
// inputs as they change, and the reconnecting one polls on across a restart of the module.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "support/sim_fixture.h"

namespace {

// Runs the example with its arguments and returns its output and exit status.
std::pair<std::string, int> RunExample(const std::string& arguments,
                                       const char* program = EXAMPLE_HOST) {
  // The redirection merges the error stream into the output, because popen hands over the standard
  // output alone. The text a failing example prints therefore lands in the returned string as
  // well.
  const std::string command = std::string(program) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string output;
  // fgets stops at a newline or after 255 characters, so a longer line arrives in pieces and the
  // appending joins them again.
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  // The second value is the wait status as pclose gives it, not the bare exit code, so the callers
  // compare it with zero only.
  return {output, pclose(pipe)};
}

TEST(ExportsExampleHost, PrintsTheRegistersOfTheModule) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  // 0x8003 sets bits 0, 1 and 15. The example prints input 0 first, which gives 11, thirteen zeros
  // and a final 1.
  module->SetInputs(0x8003);
  auto [output, status] = RunExample(module->Address());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("type 8 model 0, firmware 2.5\n"), std::string::npos) << output;
  EXPECT_NE(output.find("name BRIVEX-SIM"), std::string::npos) << output;
  EXPECT_NE(output.find("address " + module->Address() + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("inputs 1100000000000001\n"), std::string::npos) << output;
}

TEST(ExportsExampleHost, ExplainsAFailedOpening) {
  // 300 does not fit one part of an IPv4 address, so this needs no simulated module. The output is
  // compared whole: a further line would fail the test.
  auto [output, status] = RunExample("10.0.0.300");
  EXPECT_NE(status, 0);
  EXPECT_EQ(output, "open: Address IP not valid\t(Brivex_OpenConnection_MAINPORT)\n");
}

TEST(ExportsExampleReconnect, ReopensFromTheMainThreadAndPollsOnAcrossARestart) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  const std::string address = module->Address();
  // RunExample blocks until the example ends, so it runs on a thread of its own while this one
  // takes the module down and up again.
  auto run = std::async(std::launch::async,
                        [&] { return RunExample(address + " 30", EXAMPLE_RECONNECT); });
  // Five answers show that the example is polling before the module goes away.
  ASSERT_TRUE(module->WaitFor([](const auto& c) { return c.main_answers_sent >= 5; },
                              std::chrono::seconds(10)));
  module.reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The example knows one address only, so the new module must come up on the one saved before the
  // first was destroyed.
  brivex::sim::Options again;
  again.address = address;
  module = std::make_unique<brivex::sim::SimulatedModule>(again);
  std::string error;
  ASSERT_TRUE(module->Start(&error)) << error;
  auto [output, status] = run.get();
  EXPECT_EQ(status, 0) << output;
  const size_t lost = output.find("connection lost\n");
  const size_t back = output.find("\nback after ");
  ASSERT_NE(lost, std::string::npos) << output;
  ASSERT_NE(back, std::string::npos) << output;
  EXPECT_LT(lost, back);
  EXPECT_NE(output.find("reply ", back), std::string::npos) << output;  // polled again
  // The expected ending is 11 characters long, newline included. The finds asserted above
  // guarantee an output longer than that, so the subtraction cannot wrap.
  EXPECT_EQ(output.substr(output.size() - 11), "30 replies\n") << output;
  // These counters belong to the second module alone and show a single reconnection.
  const brivex::sim::Counters counters = module->GetCounters();
  EXPECT_EQ(counters.main_clients_accepted, 1);
  EXPECT_GE(counters.main_answers_sent, 1);
}

// The polling example runs until its standard input ends (at most 60 s: `timeout` ends one
// that does not stop); what it prints goes to a file, read while it runs.
class PollingExample {
 public:
  explicit PollingExample(const std::string& address)
      : output_path_(testing::TempDir() + "example_polling_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + ".out") {
    const std::string command = "timeout 60 " + std::string(EXAMPLE_POLLING) + " " + address +
                                " > " + output_path_ + " 2>&1";
    stdin_ = popen(command.c_str(), "w");
  }
  ~PollingExample() {
    if (stdin_ != nullptr) Stop();
    std::remove(output_path_.c_str());
  }
  bool Started() const { return stdin_ != nullptr; }
  std::string Output() const {
    std::ifstream file(output_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Waits (up to a generous deadline) until the output holds `line`, after `from`.
  bool WaitForLine(const std::string& line, size_t from = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(line + "\n", from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Ends its standard input (its Enter) and returns its exit status.
  int Stop() {
    const int status = pclose(stdin_);
    stdin_ = nullptr;
    return status;
  }

 private:
  std::string output_path_;
  FILE* stdin_ = nullptr;
};

TEST(ExportsExamplePolling, PrintsEachChangeOfTheInputsUntilEnter) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  module->SetInputs(0x0001);
  PollingExample example(module->Address());
  ASSERT_TRUE(example.Started());
  ASSERT_TRUE(example.WaitForLine("state 1")) << example.Output();
  ASSERT_TRUE(example.WaitForLine("inputs 0001")) << example.Output();
  // Unchanged inputs print nothing: the next line is the change, however many cycles ran.
  ASSERT_TRUE(module->WaitFor([](const auto& c) { return c.main_answers_sent >= 5; },
                              std::chrono::seconds(20)));
  module->SetInputs(0x8003);
  ASSERT_TRUE(example.WaitForLine("inputs 8003")) << example.Output();
  EXPECT_EQ(example.Stop(), 0) << example.Output();
  const std::string output = example.Output();
  EXPECT_NE(output.find("state 1\ninputs 0001\ninputs 8003\n"), std::string::npos) << output;
  // It polled: several cycles at 50 ms, not just one read.
  EXPECT_GE(module->GetCounters().main_answers_sent, 5);
}

struct FailedStart {
  const char* name;
  std::string arguments;  // "{silent}": a loopback address where no module answers
  int exit_status;
  std::string output;  // all it prints
};
void PrintTo(const FailedStart& c, std::ostream* os) {
  *os << c.name;
}

class ExportsExamplePollingFails : public testing::TestWithParam<FailedStart> {};

TEST_P(ExportsExamplePollingFails, SaysWhyAndEnds) {
  const FailedStart& c = GetParam();
  const std::string arguments =
      c.arguments == "{silent}" ? brivex::test::RandomLoopbackAddress() : c.arguments;
  auto [output, status] = RunExample(arguments + " < /dev/null", EXAMPLE_POLLING);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << output;
  EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportsExamplePollingFails,
    testing::Values(FailedStart{"NoAddress", "", 2, ""},
                    FailedStart{"NotAnAddress", "module-7", 2, ""},
                    FailedStart{"AddressOutOfRange", "10.0.0.300", 1,
                                "open: Address IP not valid\t(Brivex_OpenConnection_MAINPORT)\n"},
                    FailedStart{"NoModuleThere", "{silent}", 1,
                                "open: Initial Test failed\t(Brivex_OpenConnection_MAINPORT)\n"}),
    [](const testing::TestParamInfo<FailedStart>& param) { return param.param.name; });

}  // namespace
