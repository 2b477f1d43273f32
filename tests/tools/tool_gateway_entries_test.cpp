// scan --toml's entries: names unique in the file, built alike for every module of a
// shared name, and all of them taken by the gateway's configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "gateway_entries.h"

namespace brivex_cli {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, address

// A module that answered from 10.0.0.<host>, with MAC 00:50:c2:12:34:<mac>.
ModuleDescription Answer(int host, int mac, const char* name) {
  // Value-initialized, so every field not set below is zero and a name shorter than its field ends
  // in NULs.
  ModuleDescription m{};
  const int32_t address[4] = {10, 0, 0, host};
  std::copy(address, address + 4, m.SenderAddress);
  // The modules share the first five bytes, so the last one alone decides their order by MAC.
  const int32_t mac_bytes[6] = {0x00, 0x50, 0xc2, 0x12, 0x34, mac};
  std::copy(mac_bytes, mac_bytes + 6, m.EthernetMac);
  // The copy is capped at the field's size and adds no terminator: a name that fills the field,
  // such as "SIXTEEN-BYTES-NM", leaves no NUL for the code under test to stop at.
  std::memcpy(m.ModuleName, name, std::min(std::strlen(name), sizeof m.ModuleName));
  return m;
}

// Keeps the order in which GatewayEntries returns its entries, so comparing the result checks the
// order as well as the contents.
Entries Names(const std::vector<ModuleDescription>& answers) {
  Entries found;
  for (const GatewayEntry& e : GatewayEntries(answers)) found.emplace_back(e.name, e.address);
  return found;
}

TEST(ToolGatewayEntries, NamesAreUniqueAndBuiltAlike) {
  const struct {
    const char* what;
    std::vector<ModuleDescription> answers;
    // Listed by ascending address, whatever order the answers came in: in the first case host 3
    // answers before host 2 but is expected after it.
    Entries expected;
  } cases[] = {
      {"names of their own stay, by address",
       {Answer(3, 0x01, "Press 2"), Answer(2, 0x02, "press_1")},
       {{"press_1", "10.0.0.2"}, {"press-2", "10.0.0.3"}}},
      {"a shared name numbered by MAC, not by address",
       {Answer(2, 0x13, "MACHINE A"), Answer(3, 0x11, "machine a"), Answer(4, 0x12, "Machine-A")},
       {{"machine-a-3", "10.0.0.2"}, {"machine-a-1", "10.0.0.3"}, {"machine-a-2", "10.0.0.4"}}},
      {"a number another module's own name holds is skipped",
       {Answer(2, 0x01, "cell"), Answer(3, 0x02, "cell-2"), Answer(4, 0x03, "cell")},
       {{"cell-1", "10.0.0.2"}, {"cell-2", "10.0.0.3"}, {"cell-3", "10.0.0.4"}}},
      {"no name, or nothing left of it: the MAC",
       {Answer(2, 0x0a, ""), Answer(3, 0x0b, "***"), Answer(4, 0x0c, "cell")},
       {{"brivex-0050c212340a", "10.0.0.2"},
        {"brivex-0050c212340b", "10.0.0.3"},
        {"cell", "10.0.0.4"}}},
      {"one MAC twice without a name: still two names",
       {Answer(2, 0x0a, ""), Answer(3, 0x0a, "")},
       {{"brivex-0050c212340a", "10.0.0.2"}, {"brivex-0050c212340a-2", "10.0.0.3"}}},
      {"one MAC twice with a shared name: by address then",
       {Answer(3, 0x0a, "cell"), Answer(2, 0x0a, "cell")},
       {{"cell-1", "10.0.0.2"}, {"cell-2", "10.0.0.3"}}},
      {"\"gateway\" alone is the gateway's own topics: the MAC",
       {Answer(2, 0x01, "GATEWAY"), Answer(3, 0x02, "x")},
       {{"brivex-0050c2123401", "10.0.0.2"}, {"x", "10.0.0.3"}}},
      {"\"gateway\" shared is numbered like any other",
       {Answer(2, 0x02, "Gateway!"), Answer(3, 0x01, "gateway")},
       {{"gateway-2", "10.0.0.2"}, {"gateway-1", "10.0.0.3"}}},
      {"one address twice: one entry",
       {Answer(2, 0x01, "cell"), Answer(2, 0x01, "cell")},
       {{"cell", "10.0.0.2"}}},
      {"sixteen bytes without a NUL",
       {Answer(2, 0x01, "SIXTEEN-BYTES-NM")},
       {{"sixteen-bytes-nm", "10.0.0.2"}}},
      {"nothing answered", {}, {}},
  };
  for (const auto& c : cases) {
    // The cases share one loop body, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(c.answers), c.expected);
  }
}

// Twelve modules of one name and others around them: every entry is one the gateway
// takes, in one file (which refuses a name twice).
TEST(ToolGatewayEntries, TheGatewayTakesEveryEntry) {
  std::vector<ModuleDescription> answers;
  for (int i = 0; i < 12; ++i) answers.push_back(Answer(20 + i, 0x40 - i, "Machine A"));
  // This module's own name takes number 5 out of the shared series.
  answers.push_back(Answer(40, 0x01, "machine-a-5"));
  answers.push_back(Answer(41, 0x02, ""));
  answers.push_back(Answer(42, 0x03, "gateway"));
  std::string text = "[mqtt]\nurl = \"mqtt://127.0.0.1\"\n";
  // Names and addresses go between the quotes unescaped, so one holding a quote or backslash would
  // break the text and show up as a parse error.
  for (const GatewayEntry& e : GatewayEntries(answers))
    text += "[[module]]\nname = \"" + e.name + "\"\naddress = \"" + e.address + "\"\n";
  std::vector<brivex_gateway::ConfigError> errors;
  const auto config = brivex_gateway::ParseConfig(text, "entries", &errors);
  // Fatal, because config is dereferenced below; errors[0] is read only when there is an error to
  // show.
  ASSERT_TRUE(config) << text << (errors.empty() ? "" : FormatError("entries", errors[0]));
  std::vector<std::string> names;
  for (const auto& m : config->modules) names.push_back(m.name);
  // Entries follow the addresses. Host 31 has the lowest MAC and gets 1; host 27 is fifth by MAC
  // but gets 6, since 5 is taken; host 20 is twelfth and gets 13. The unnamed module and the lone
  // "gateway" close the list under their MACs.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "machine-a-13", "machine-a-12", "machine-a-11", "machine-a-10",
                       "machine-a-9", "machine-a-8", "machine-a-7", "machine-a-6", "machine-a-4",
                       "machine-a-3", "machine-a-2", "machine-a-1", "machine-a-5",
                       "brivex-0050c2123402", "brivex-0050c2123403"}));
}

}  // namespace
}  // namespace brivex_cli
