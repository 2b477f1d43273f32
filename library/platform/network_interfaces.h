// The network interfaces that a broadcast can leave through.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct BroadcastInterface {
  std::string name;     // as the system names it: "eth0" on Linux, "Ethernet 2" on Windows
  std::string address;  // its IPv4 address (the first, when it has several), dotted
};

// Every interface that is up, is not a loopback, can broadcast and has an IPv4 address,
// once each, in the system's order. Empty when there is none or the list cannot be read.
std::vector<BroadcastInterface> BroadcastInterfaces();

}  // namespace platform
