// ICMP echo ("ping") of one IPv4 host.
#pragma once

#include <string>

namespace platform {

enum class IcmpSocketKind {
  Automatic,  // an unprivileged ping socket where the system allows it, else a raw socket
  Datagram,   // the unprivileged ping socket only
  Raw,        // the raw socket only
};

// True only when `host` (dotted IPv4) sent back our echo request within timeout_ms.
// Any failure (no socket, send error, unreachable report, time-out) answers false.
bool IcmpEcho(const std::string& host, int timeout_ms,
              IcmpSocketKind kind = IcmpSocketKind::Automatic);

}  // namespace platform
