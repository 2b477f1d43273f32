// [sparkplug]: the gateway as a Sparkplug B 3.0 edge node, its modules the node's devices.
#pragma once

#include <string>

namespace brivex_gateway {

struct SparkplugConfig {
  std::string group_id;         // required
  std::string edge_node_id;     // the [mqtt] client_id unless given
  std::string primary_host_id;  // empty: births do not wait for a host
  bool aliases = false;         // births give each metric an alias, data carries only it
  bool operator==(const SparkplugConfig&) const = default;
};

}  // namespace brivex_gateway
