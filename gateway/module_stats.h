// What a module bridge tells the rest of the gateway about its module: who the module is
// (for Home Assistant's device block) and how its link is doing (for the stats topic and
// /metrics). Plain values, copied out under the bridge's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brivex_gateway {

// Read from the module once per connection; unknown until the first successful read.
struct ModuleIdentity {
  bool known = false;
  std::string mac;          // "00:50:C2:12:34:56"
  std::string type;         // "Brivex" or "Brivex 2", from TYPE
  std::string firmware;     // "2.5", from VERSION
  std::string module_name;  // MODULENAME, as the module reports it
  bool operator==(const ModuleIdentity&) const = default;
};

struct ModuleStats {
  std::string status;       // "online", "offline", "error"
  uint64_t cycles = 0;      // polling replies received since the gateway started
  uint64_t timeouts = 0;    // polling cycles or command steps that got no answer in time
  uint64_t errors = 0;      // failed opens, failed commands, lost links
  uint64_t reconnects = 0;  // links that came back after a loss
  // Changes of the outputs that the gateway did not make: another writer on the module.
  uint64_t outputs_changed_by_others = 0;
  // Request to answer of the latest exchange answered (a polling cycle, a read of the
  // outputs, a command's step), from the time its request left.
  double last_rtt_ms = 0;
  double rtt_sum_ms = 0;  // of the polling cycles, over `cycles`, for an average
  // Wall-clock time of the latest reply; nullopt before the first.
  std::optional<std::chrono::system_clock::time_point> last_seen;
  uint64_t commands_waiting = 0;
};

}  // namespace brivex_gateway
