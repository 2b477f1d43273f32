// The documentation's example hosts, run as their own processes against the simulated
// module: what they print is what the module holds, and the reconnecting one polls on
// across a restart of the module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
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

}  // namespace
