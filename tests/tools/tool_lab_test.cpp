// scan and set-ip broadcast on UDP and ping: they run only inside a network namespace
// that the test creates, with simulated modules on a private veth network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support/netns_lab.h"
#include "support/sim_fixture.h"

namespace {

using brivex::test::Describe;
using brivex::test::Ip;
using brivex::test::ToolRun;

// A run takes a few seconds at most; with 15 s each, the whole lab ends within the
// test's CTest TIMEOUT (120 s) even if every run hangs.
ToolRun RunTool(const std::vector<std::string>& args) {
  return brivex::test::RunTool(args, "", std::chrono::milliseconds(15000));
}

std::unique_ptr<brivex::sim::SimulatedModule> StartModule(const std::string& address,
                                                          uint8_t mac_last, const char* name,
                                                          int model) {
  brivex::sim::Options options;
  options.address = address;
  options.udp_broadcast = true;
  options.identity.mac[5] = mac_last;
  options.identity.model = model;
  options.identity.name.fill(0);
  std::copy(name, name + std::strlen(name), options.identity.name.begin());
  auto module = std::make_unique<brivex::sim::SimulatedModule>(options);
  std::string error;
  EXPECT_TRUE(module->Start(&error)) << error;
  return module;
}

void Lab() {
  ASSERT_TRUE(brivex::test::SetUpBroadcastLab("10.79.0.1/24"));
  ASSERT_TRUE(Ip("addr add 10.79.0.2/24 dev lab0"));
  ASSERT_TRUE(Ip("addr add 10.79.0.3/24 dev lab0"));
  auto first = StartModule("10.79.0.2", 0x60, "LAB-FIRST", 0);
  auto second = StartModule("10.79.0.3", 0x61, "SIXTEEN-BYTES-NM", 2);

  ToolRun scan = RunTool({"scan"});
  ASSERT_EQ(scan.status, 0) << Describe(scan);
  EXPECT_NE(scan.out.find("Address    MAC                Type/model    Firmware  Name\n"),
            std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find("10.79.0.2  00:50:c2:12:34:60  8/0 Brivex    2.5       LAB-FIRST\n"),
            std::string::npos)
      << scan.out;
  EXPECT_NE(
      scan.out.find("10.79.0.3  00:50:c2:12:34:61  8/2 Brivex 2  2.5       SIXTEEN-BYTES-NM\n"),
      std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find("\n2 modules answered\n"), std::string::npos) << scan.out;
  ToolRun json = RunTool({"scan", "--json"});
  ASSERT_EQ(json.status, 0) << Describe(json);
  EXPECT_EQ(json.out.rfind("{\"count\":2,\"modules\":[{\"address\":\"10.79.0.", 0), 0u) << json.out;

  // An address that answers the ping is refused, with the library's reasons.
  ToolRun taken = RunTool({"set-ip", "00:50:c2:12:34:60", "10.79.0.3", "255.255.255.0"});
  EXPECT_EQ(taken.status, 1) << Describe(taken);
  EXPECT_EQ(taken.err.rfind("set-ip: checking by ping that 10.79.0.3 is free (up to 5 s)...\n", 0),
            0u)
      << Describe(taken);
  EXPECT_NE(taken.err.find("brivex: ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)\n"
                           "  logged just before: The IP address is already in use\t("
                           "ChangeIPAddress)\n"),
            std::string::npos)
      << Describe(taken);

  // A free address: the module acknowledges, moves once the lab holds the address, and
  // answers there.
  ToolRun moved = RunTool({"set-ip", "00-50-C2-12-34-60", "10.79.0.9", "255.255.0.0"});
  ASSERT_EQ(moved.status, 0) << Describe(moved);
  EXPECT_EQ(moved.out,
            "00:50:c2:12:34:60 now has address 10.79.0.9, mask 255.255.0.0 "
            "(acknowledged)\n");
  ASSERT_TRUE(Ip("addr add 10.79.0.9/24 dev lab0"));
  ASSERT_TRUE(first->WaitFor([](const brivex::sim::Counters& c) { return c.ip_changes == 1; },
                             std::chrono::milliseconds(10000)));
  ToolRun read = RunTool({"read", "10.79.0.9", "IPADDRESS", "SUBNETMASK"});
  ASSERT_EQ(read.status, 0) << Describe(read);
  EXPECT_EQ(read.out, "IPADDRESS=10.79.0.9\nSUBNETMASK=255.255.0.0\n");
}

TEST(ToolLab, ScanAndSetIpInANetworkNamespace) {
  brivex::test::RunNetworkLab(Lab);
}

}  // namespace
