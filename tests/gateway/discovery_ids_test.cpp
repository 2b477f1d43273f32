// Home Assistant node ids and the configs a gateway may clear, without a broker: one node
// per prefix and module, and no topic of another gateway, discovery prefix or program
// taken for one of ours.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "discovery.h"

namespace brivex_gateway {
namespace {

bool NodeCharacters(const std::string& node) {
  for (const char c : node)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return !node.empty();
}

TEST(GatewayDiscoveryIds, NodeIdsKeepSimplePrefixesAndNeverCollide) {
  const struct {
    const char* prefix;
    const char* module;
    const char* node;
  } cases[] = {
      // Letters, digits and '-': as before.
      {"plant", "cell", "plant_cell"},
      {"brivex", "press_1", "brivex_press_1"},
      {"cell-a", "m-1", "cell-a_m-1"},
      // Any other prefix: escaped, after a leading '_'.
      {"site/cell2", "m1", "_site-2fcell2_m1"},
      {"site_cell2", "m1", "_site-5fcell2_m1"},
      {"hall.2", "m1", "_hall-2e2_m1"},
      {"hall_2", "m1", "_hall-5f2_m1"},
      {"a-b/c", "m", "_a--b-2fc_m"},
      {"h\xc3\xa9", "m", "_h-c3-a9_m"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiscoveryNodeId(c.prefix, c.module), c.node) << c.prefix;

  // Every prefix and module name of a few characters, the troublesome ones among them:
  // no two pairs share a node, and each node is one level of Home Assistant's characters.
  std::vector<std::string> prefixes{""}, modules{""};
  for (int length = 0; length < 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& p : prefixes)
      for (const char c : std::string("a2-_/.:")) longer.push_back(p + c);
    prefixes.insert(prefixes.end(), longer.begin(), longer.end());
  }
  for (int length = 0; length < 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& m : modules)
      for (const char c : std::string("b_-")) longer.push_back(m + c);
    modules.insert(modules.end(), longer.begin(), longer.end());
  }
  std::set<std::pair<std::string, std::string>> pairs;
  for (const std::string& p : prefixes)
    for (const std::string& m : modules)
      if (!p.empty() && !m.empty()) pairs.emplace(p, m);
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& [prefix, module] : pairs) {
    const std::string node = DiscoveryNodeId(prefix, module);
    EXPECT_TRUE(NodeCharacters(node)) << node;
    const auto [it, fresh] = seen.emplace(node, std::make_pair(prefix, module));
    EXPECT_TRUE(fresh) << "\"" << prefix << "\" + \"" << module << "\" and \"" << it->second.first
                       << "\" + \"" << it->second.second << "\" both give " << node;
  }
  EXPECT_GT(seen.size(), 10000u);
}

TEST(GatewayDiscoveryIds, OnlyOurOwnConfigTopicsAreOurs) {
  const HomeAssistantConfig ha{true, "ha/site"};
  const struct {
    const char* prefix;
    const char* topic;
    bool own;
  } cases[] = {
      {"plant", "ha/site/binary_sensor/plant_cell/di_0/config", true},
      {"plant", "ha/site/switch/plant_cell/do_15/config", true},
      {"plant", "ha/site/binary_sensor/plant_cell/do_7/config", true},
      {"plant", "ha/site/sensor/plant_old_one/ai_3/config", true},  // module "old_one"
      {"plant", "ha/site/switch/plantb_m9/do_1/config", false},     // prefix "plantb"
      {"plant", "ha/site/switch/plan_tm9/do_1/config", false},
      {"plant", "ha/site/switch/_plant-2fb_m9/do_1/config", false},  // prefix "plant/b"
      {"plant", "ha/site/switch/plant_/do_1/config", false},
      {"plant", "ha/site/switch/plant_gateway/do_1/config", false},
      {"plant", "ha/site/switch/plant_a.b/do_1/config", false},
      {"plant", "ha/site/switch/plant_a+/do_1/config", false},
      {"plant", "ha/site/switch/plant_#/do_1/config", false},
      {"plant", "ha/site/switch/plant_m/do_16/config", false},
      {"plant", "ha/site/switch/plant_m/do_01/config", false},
      {"plant", "ha/site/switch/plant_m/do_/config", false},
      {"plant", "ha/site/switch/plant_m/di_1/config", false},  // an input is no switch
      {"plant", "ha/site/sensor/plant_m/do_1/config", false},
      {"plant", "ha/site/light/plant_m/do_1/config", false},
      {"plant", "ha/site/switch/plant_m/plc/config", false},
      {"plant", "ha/site/switch/plant_m/do_1/config/x", false},
      {"plant", "ha/site/switch/plant_m/do_1", false},
      {"plant", "ha/site/switch/plant_m/do_1/state", false},
      {"plant", "ha/switch/plant_m/do_1/config", false},
      {"plant", "homeassistant/switch/plant_m/do_1/config", false},
      {"plant", "ha/sitex/switch/plant_m/do_1/config", false},
      {"plant", "plant/line1/plc/config", false},
      {"plant", "ha/site/status/config", false},
      {"plant", "", false},
      // The old id of "site/cell2" is "site"'s module "cell2_m1", not "site/cell2"'s.
      {"site/cell2", "ha/site/switch/_site-2fcell2_m1/do_1/config", true},
      {"site/cell2", "ha/site/switch/site_cell2_m1/do_1/config", false},
      {"site", "ha/site/switch/site_cell2_m1/do_1/config", true},
      {"site_cell2", "ha/site/switch/_site-2fcell2_m1/do_1/config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnConfigTopic(ha, c.prefix, c.topic), c.own) << c.topic;

  // Each config a gateway announces is its own, and no other prefix's.
  ModuleConfig module;
  module.name = "m_1";
  module.commandable_outputs = 0x00FF;
  const std::vector<std::string> prefixes = {"plant", "plant_m", "plant/m", "p", "p-1", "p_1"};
  for (const std::string& prefix : prefixes)
    for (const DiscoveryMessage& message : DiscoveryMessages(ha, prefix, module, {}))
      for (const std::string& other : prefixes)
        EXPECT_EQ(OwnConfigTopic(ha, other, message.topic), other == prefix)
            << message.topic << " for " << other;
}

}  // namespace
}  // namespace brivex_gateway
