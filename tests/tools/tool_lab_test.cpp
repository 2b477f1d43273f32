// scan and set-ip broadcast on UDP and ping, and a traffic drop needs nftables: they run
// only inside a network namespace that the test creates, with simulated modules on a
// private veth network or on the namespace's own loopback.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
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

  // --toml: entries for the gateway's configuration, which it must take as they are. Two
  // names that are one once made fit for a topic are numbered; an empty one gives way to
  // the MAC.
  ASSERT_TRUE(Ip("addr add 10.79.0.4/24 dev lab0"));
  ASSERT_TRUE(Ip("addr add 10.79.0.5/24 dev lab0"));
  auto third = StartModule("10.79.0.4", 0x62, "lab first", 0);
  auto fourth = StartModule("10.79.0.5", 0x63, "", 0);
  ToolRun toml = RunTool({"scan", "--toml"});
  ASSERT_EQ(toml.status, 0) << Describe(toml);
  EXPECT_EQ(toml.err, "4 modules answered\n");
  EXPECT_EQ(toml.out.rfind("[[module]]\nname = \"lab-first-1\"\naddress = \"10.79.0.2\"\n", 0), 0u)
      << toml.out;
  std::vector<brivex_gateway::ConfigError> errors;
  auto config = brivex_gateway::ParseConfig("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n" + toml.out,
                                            "scan --toml", &errors);
  ASSERT_TRUE(config) << toml.out << "\n" << (errors.empty() ? "" : FormatError("scan", errors[0]));
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& m : config->modules) {
    found.emplace_back(m.name, m.address);
    EXPECT_EQ(m.period_ms, 100);
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"lab-first-1", "10.79.0.2"},
                       {"sixteen-bytes-nm", "10.79.0.3"},
                       {"lab-first-2", "10.79.0.4"},
                       {"brivex-0050c2123463", "10.79.0.5"}}));
  third.reset();
  fourth.reset();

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

// Twelve modules of one name (a machine builder's default), one of a name of its own and
// one without: the twelve are numbered in the order of their MACs, which here runs
// against that of their addresses, and the gateway takes the file as it is.
void SharedNameLab() {
  ASSERT_TRUE(brivex::test::SetUpBroadcastLab("10.79.0.1/24"));
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 14; ++i) {
    const std::string address = "10.79.0." + std::to_string(10 + i);
    ASSERT_TRUE(Ip("addr add " + address + "/24 dev lab0"));
    const char* name = i == 12 ? "Press" : i == 13 ? "" : "Machine A";
    modules.push_back(StartModule(address, static_cast<uint8_t>(0x80 - i), name, 0));
    expected.emplace_back(i == 12   ? "press"
                          : i == 13 ? "brivex-0050c2123473"
                                    : "machine-a-" + std::to_string(12 - i),
                          address);
  }
  ToolRun toml = RunTool({"scan", "--toml"});
  ASSERT_EQ(toml.status, 0) << Describe(toml);
  EXPECT_EQ(toml.err, "14 modules answered\n");
  std::vector<brivex_gateway::ConfigError> errors;
  auto config = brivex_gateway::ParseConfig("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n" + toml.out,
                                            "scan --toml", &errors);
  ASSERT_TRUE(config) << toml.out << "\n" << (errors.empty() ? "" : FormatError("scan", errors[0]));
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& m : config->modules) found.emplace_back(m.name, m.address);
  EXPECT_EQ(found, expected) << toml.out;
}

TEST(ToolLab, ScanTomlNumbersASharedName) {
  brivex::test::RunNetworkLab(SharedNameLab);
}

bool Nft(const std::string& args) {
  return std::system(("nft " + args).c_str()) == 0;
}

// "2026-12-15T23:44:50.061Z ..." at the start of a line.
std::chrono::system_clock::time_point UtcStamp(const std::string& line) {
  struct tm parts {};
  int millis = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
    return {};
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
}

// All traffic of the module dropped for 5 s (a pulled cable): the TCP connection outlives
// it, so `poll --reconnect` reports the silence as a gap and goes on polling on the same
// link once the traffic passes again; nothing is reopened.
void TrafficDropLab() {
  ASSERT_TRUE(Ip("link set lo up"));
  const std::string address = "127.0.0.2";
  brivex::sim::Options options;
  options.address = address;
  brivex::sim::SimulatedModule module(options);
  std::string error;
  ASSERT_TRUE(module.Start(&error)) << error;
  auto poll = std::async(std::launch::async, [&] {
    return brivex::test::RunTool({"poll", address, "--period", "100", "--count", "60",
                                  "--reconnect", "--timeout-ms", "1000", "--utc", "INPUTS"},
                                 "", std::chrono::seconds(60));
  });
  ASSERT_TRUE(
      module.WaitFor([](const brivex::sim::Counters& c) { return c.main_answers_sent >= 10; },
                     std::chrono::seconds(10)));
  ASSERT_TRUE(Nft("add table ip lab_drop"));
  ASSERT_TRUE(
      Nft("add chain ip lab_drop out '{ type filter hook output priority 0; policy accept; }'"));
  ASSERT_TRUE(Nft("add rule ip lab_drop out ip daddr " + address + " drop"));
  ASSERT_TRUE(Nft("add rule ip lab_drop out ip saddr " + address + " drop"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(Nft("delete table ip lab_drop"));
  const auto restored = std::chrono::system_clock::now();
  ToolRun run = poll.get();
  ASSERT_EQ(run.status, 0) << Describe(run);

  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  int first_lost = -1, last_back = -1, replies_after = 0;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(" lost: " + address + ": no reply for 1000 ms") != std::string::npos &&
        first_lost < 0)
      first_lost = i;
    if (lines[i].find(" back: " + address + " after ") != std::string::npos) {
      EXPECT_NE(lines[i].find(" and 0 tries"), std::string::npos) << lines[i];
      last_back = i;
      replies_after = 0;
    } else if (lines[i].find("  INPUTS=") != std::string::npos) {
      ++replies_after;
    }
  }
  ASSERT_GE(first_lost, 0) << run.out;
  ASSERT_GT(last_back, first_lost) << run.out;
  EXPECT_GE(replies_after, 10) << run.out;
  // The link itself came back: TCP retransmits on its own timer (up to about 3 s after a
  // 5 s drop), and the library ends the exchange it gave up on (3 s) before the next.
  EXPECT_LT(UtcStamp(lines[last_back]) - restored, std::chrono::seconds(10)) << run.out;
  EXPECT_EQ(module.GetCounters().main_clients_accepted, 1);
  EXPECT_NE(run.out.find(" without replies: "), std::string::npos) << run.out;
}

TEST(ToolLab, PollReconnectRidesThroughAFiveSecondTrafficDrop) {
  brivex::test::RunNetworkLab(TrafficDropLab);
}

}  // namespace
