// A host on two networks, the default route on the first (brlab), module 21 alone on the
// second (brmach): the scan and the address change broadcast out of every interface, so
// they reach it; BRIVEX_INTERFACE (the tool's --interface) keeps them to one. Run in the
// last phase of run_lab.sh, after module 12 has moved and module 13 has joined.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/log_capture.h"
#include "Globalfunctions/udp_services.h"
#include "network/lab_plan.h"
#include "run_tool.h"

namespace {

using brivex::test::Describe;
using brivex::test::ToolRun;
using testlog::Entry;

std::string Text(const lab::Address& a) {
  return IPAddressToText(a.data());
}

// Sets BRIVEX_INTERFACE for the scope (empty: unset).
class OnlyInterface {
 public:
  explicit OnlyInterface(const char* name) {
    if (*name != '\0') ::setenv("BRIVEX_INTERFACE", name, 1);
  }
  ~OnlyInterface() { ::unsetenv("BRIVEX_INTERFACE"); }
};

// The scan's modules by the last byte of their MAC, with the address each answered from.
std::map<int, std::string> Scan(int* count) {
  ModuleDescription table[32];
  *count = ScanNetwork(table, 32);
  std::map<int, std::string> found;
  for (int i = 0; i < *count && i < 32; ++i) {
    const int32_t* a = table[i].SenderAddress;
    found[table[i].EthernetMac[5]] = IPAddressToText(a);
  }
  return found;
}

ToolRun RunTool(const std::vector<std::string>& args) {
  return brivex::test::RunTool(args, "", std::chrono::milliseconds(15000));
}

// Asks the lab to give module 21's namespace the address the module moves to.
bool AssignOther(const lab::Address& address) {
  const char* script = std::getenv("BRIVEX_LAB_SCRIPT");
  const char* id = std::getenv("BRIVEX_LAB_ID");
  if (script == nullptr || id == nullptr) return false;
  const std::string command =
      std::string("/bin/bash '") + script + "' --assign " + id + " m21 " + Text(address) + "/24";
  return std::system(command.c_str()) == 0;
}

// The module answers the opening test at `address` once it has bound it there (it retries
// every 100 ms after the lab adds the address).
bool AnswersAt(const lab::Address& address) {
  for (int attempt = 0; attempt < 5; ++attempt)
    if (MakeInitialTYPETest(address.data(), nullptr)) return true;
  return false;
}

TEST(LabTwoNetworks, TheScanFindsTheModulesOfBothNetworksOrOfTheOneInterfaceNamed) {
  const std::string other = Text(lab::OnTheOtherNetwork().address);
  struct Case {
    const char* interface;
    std::set<int> modules;
  };
  // 1 to 11 at their places, 12 moved, 13 answering twice (listed once), 14 never listed.
  std::set<int> first_network;
  for (int k = 1; k <= lab::kDuplicateModule; ++k) first_network.insert(k);
  std::set<int> both = first_network;
  both.insert(lab::kOtherNetworkModule);
  const Case cases[] = {
      {"", both},
      {"brmach", {lab::kOtherNetworkModule}},
      {"brlab", first_network},
      {"no-such-link", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface);
    OnlyInterface only(c.interface);
    int count = 0;
    const std::map<int, std::string> found = Scan(&count);
    EXPECT_EQ(count, static_cast<int>(c.modules.size()));
    std::set<int> macs;
    for (const auto& [mac, sender] : found) macs.insert(mac);
    EXPECT_EQ(macs, c.modules);
    if (c.modules.count(lab::kOtherNetworkModule)) {
      EXPECT_EQ(found.at(lab::kOtherNetworkModule), other);
    }
    if (c.modules.count(1)) {
      EXPECT_EQ(found.at(1), Text(lab::Planned(1).address));
    }
  }
}

TEST(LabTwoNetworks, TheToolScansEveryInterfaceOrTheOneNamed) {
  ToolRun all = RunTool({"scan"});
  ASSERT_EQ(all.status, 0) << Describe(all);
  // Columns as wide as module 12's new address, 10.213.47.200.
  EXPECT_NE(all.out.find("\n10.213.48.21   02:42:d5:2f:00:15  8/0 Brivex    2.21      "
                         "BRIVEX-LAB-NO-21\n"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("\n14 modules answered\n"), std::string::npos) << all.out;

  ToolRun one = RunTool({"scan", "--interface", "brmach", "--json"});
  ASSERT_EQ(one.status, 0) << Describe(one);
  EXPECT_EQ(one.out.rfind("{\"count\":1,\"modules\":[{\"address\":\"10.213.48.21\","
                          "\"mac\":\"02:42:d5:2f:00:15\",",
                          0),
            0u)
      << one.out;

  // A name that is no interface that can broadcast is refused, with the ones that can.
  // The modules' veth ends on the bridges have no address of their own: not listed.
  ToolRun none = RunTool({"scan", "--interface", "m01"});
  EXPECT_EQ(none.status, 1) << Describe(none);
  EXPECT_EQ(none.err,
            "brivex: scan: no up IPv4 interface m01 that can broadcast (these can: brlab, "
            "brmach)\n");
}

TEST(LabTwoNetworks, TheAddressChangeReachesTheModuleOnTheOtherNetwork) {
  const lab::Module module = lab::OnTheOtherNetwork();
  const lab::Address mask = {255, 255, 255, 0};
  {
    // Kept to the first network, the request never reaches it.
    const lab::Address to = lab::OtherHost(lab::kOtherFreeHost + 1);
    OnlyInterface only("brlab");
    testlog::LogCapture log;
    EXPECT_FALSE(_Brivex_ChangeIPAddress(module.mac.data(), to.data(), mask.data()));
    EXPECT_EQ(log.Entries(),
              (std::vector<Entry>{{Text(to),
                                   "Change IP Address acknowledge not received from the module\t("
                                   "ChangeIPAddress)"},
                                  {"0", "ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)"}}));
  }
  {
    // An interface that cannot broadcast is refused before the ping.
    const lab::Address to = lab::OtherHost(lab::kOtherFreeHost + 1);
    OnlyInterface only("no-such-link");
    testlog::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(_Brivex_ChangeIPAddress(module.mac.data(), to.data(), mask.data()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(log.Entries(),
              (std::vector<Entry>{{Text(to),
                                   "No up network interface no-such-link can send the broadcast\t("
                                   "ChangeIPAddress)"},
                                  {"0", "ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)"}}));
  }

  // Every interface: acknowledged across the second network, and the module moves.
  const lab::Address to = lab::OtherHost(lab::kOtherFreeHost);
  ASSERT_TRUE(_Brivex_ChangeIPAddress(module.mac.data(), to.data(), mask.data()));
  ASSERT_TRUE(AssignOther(to));
  ASSERT_TRUE(AnswersAt(to)) << "no answer at " << Text(to);

  // The tool on that interface alone, with its progress on standard error, within the
  // bound its help states (plus the program's own start).
  ToolRun help = RunTool({"set-ip", "--help"});
  const size_t said = help.out.find("set-ip\nends within ");
  ASSERT_NE(said, std::string::npos) << help.out;
  const double bound = std::stod(help.out.substr(said + std::strlen("set-ip\nends within ")));
  EXPECT_GE(bound, 5.2) << "the ping's 5 s and the acknowledgement's 0.2 s";
  // A neighbour entry that leads nowhere stands for a host behind a router that stays
  // silent: the ping takes its whole 5 s instead of ending when the owner is not found.
  const lab::Address next = lab::OtherHost(lab::kOtherFreeHost + 2);
  const std::string neighbour =
      "ip neigh replace " + Text(next) + " lladdr 02:00:5e:00:53:01 dev brmach nud permanent";
  ASSERT_EQ(std::system(neighbour.c_str()), 0);
  ToolRun moved = RunTool(
      {"set-ip", "--interface", "brmach", "02:42:d5:2f:00:15", Text(next), "255.255.255.0"});
  ASSERT_EQ(std::system(("ip neigh del " + Text(next) + " dev brmach").c_str()), 0);
  ASSERT_EQ(moved.status, 0) << Describe(moved);
  EXPECT_EQ(moved.out, "02:42:d5:2f:00:15 now has address " + Text(next) +
                           ", mask 255.255.255.0 (acknowledged)\n");
  EXPECT_EQ(moved.err.rfind(
                "set-ip: checking by ping that " + Text(next) + " is free (up to 5 s)...\n", 0),
            0u)
      << moved.err;
  EXPECT_NE(moved.err.find("set-ip: " + Text(next) +
                           " answered no ping: free; 02:42:d5:2f:00:15 acknowledged the change ("),
            std::string::npos)
      << moved.err;
  EXPECT_NE(moved.err.find("set-ip: no answer to the ping within 5 s; waiting for the module's "
                           "acknowledgement (up to 0.2 s)...\n"),
            std::string::npos)
      << moved.err;
  EXPECT_GE(moved.seconds, 5.0) << moved.err;
  EXPECT_LT(moved.seconds, bound + 0.5) << moved.err;
  ASSERT_TRUE(AssignOther(next));
  EXPECT_TRUE(AnswersAt(next)) << "no answer at " << Text(next);
}

}  // namespace
