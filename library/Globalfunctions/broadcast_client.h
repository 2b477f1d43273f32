// Where the scan and the address change send their broadcast: out of every interface
// that can carry it, since 255.255.255.255 sent from an unbound socket leaves through the
// one interface that the routes choose, and modules on the host's other networks would
// never hear it.
#pragma once

#include <string>

#include "platform/udp_socket.h"

namespace udp {

// When set, names the one interface to broadcast on (`brivex --interface` sets it).
inline constexpr char kInterfaceVariable[] = "BRIVEX_INTERFACE";

// Opens `client` with one socket per up IPv4 interface that can broadcast, or only the
// one kInterfaceVariable names. Where no interface qualifies and none is named, one
// unbound socket (the routes decide), as the last resort. False when nothing could be
// opened, also when the interface named cannot broadcast.
bool OpenBroadcastClient(platform::UdpClient* client);

// The interface kInterfaceVariable names, or empty for all; *exists (if not null) tells
// whether an interface of that name can broadcast now.
std::string ChosenInterface(bool* exists);

}  // namespace udp
