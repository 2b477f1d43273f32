// `scan --toml`: the gateway's [[module]] entries for the modules that answered a scan.
#pragma once

#include <string>
#include <vector>

#include "Brivex_DLLInterface.h"

namespace brivex_cli {

struct GatewayEntry {
  std::string name, address;
};

// One entry per address (the gateway refuses an address twice), ordered by address, each
// with a name the gateway takes and that no other entry has. A module's name is its
// MODULENAME made fit for a topic (TopicName). When several modules share it, each gets
// it numbered, -1, -2, ... in the order of their MACs, so that the same modules keep
// their names when addresses change (a number some other module's name already holds is
// skipped). A module with no name, or the name "gateway" alone (the gateway's own
// topics), gets brivex-<MAC>.
std::vector<GatewayEntry> GatewayEntries(std::vector<ModuleDescription> modules);

// MODULENAME (at most `size` bytes, up to a NUL) as one gateway topic level: lower case
// letters, digits, '-' and '_', every run of other characters one '-', none at the ends
// (brivex-gateway.toml(5)); empty when nothing is left of it.
std::string TopicName(const char* raw, size_t size);

}  // namespace brivex_cli
