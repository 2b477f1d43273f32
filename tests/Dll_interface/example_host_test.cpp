// The documentation's example host, run as its own process against the simulated module:
// what it prints is what the module holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sim_fixture.h"

namespace {

// Runs the example with the address and returns its output and exit status.
std::pair<std::string, int> RunExample(const std::string& address) {
  const std::string command = std::string(EXAMPLE_HOST) + " " + address + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string output;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  return {output, pclose(pipe)};
}

TEST(ExportsExampleHost, PrintsTheRegistersOfTheModule) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  module->SetInputs(0x8003);
  auto [output, status] = RunExample(module->Address());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("type 8 model 0, firmware 2.5\n"), std::string::npos) << output;
  EXPECT_NE(output.find("name BRIVEX-SIM"), std::string::npos) << output;
  EXPECT_NE(output.find("address " + module->Address() + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("inputs 1100000000000001\n"), std::string::npos) << output;
}

TEST(ExportsExampleHost, ExplainsAFailedOpening) {
  auto [output, status] = RunExample("10.0.0.300");
  EXPECT_NE(status, 0);
  EXPECT_EQ(output, "open: Address IP not valid\t(Brivex_OpenConnection_MAINPORT)\n");
}

}  // namespace
