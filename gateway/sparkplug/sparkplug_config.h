// [sparkplug]: the gateway as a Sparkplug B 3.0 edge node, its modules the node's devices.
#pragma once

#include <string>

namespace brivex_gateway {

struct SparkplugConfig {
  std::string group_id;         // required
  std::string edge_node_id;     // the [mqtt] client_id unless given
  std::string primary_host_id;  // empty: births do not wait for a host
  bool aliases = false;         // births give each metric an alias, data carries only it
  std::string state_file;       // where the last bdSeq is kept; empty: BdSeqPath's default
  bool operator==(const SparkplugConfig&) const = default;
};

// The bdSeq file: `state_file` when given; else sparkplug-bdseq in `state_directory` (the
// first of systemd's STATE_DIRECTORY list, when set); else beside `config_file`.
std::string BdSeqPath(const SparkplugConfig& config, const std::string& config_file,
                      const char* state_directory);

}  // namespace brivex_gateway
