/*
 * Reads the interface name from the environment on each call, narrows the platform's current
 * interface list to it, and opens the client on what is left.
 */
#include "Globalfunctions/broadcast_client.h"

#include <algorithm>
#include <vector>

#include "platform/log_directory.h"
#include "platform/network_interfaces.h"

namespace udp {
namespace {

std::vector<platform::BroadcastInterface> Candidates(const std::string& only) {
  std::vector<platform::BroadcastInterface> interfaces = platform::BroadcastInterfaces();
  if (!only.empty()) {
    std::erase_if(interfaces,
                  [&](const platform::BroadcastInterface& i) { return i.name != only; });
  }
  return interfaces;
}

}  // namespace

std::string ChosenInterface(bool* exists) {
  const std::string only = platform::EnvironmentValue(kInterfaceVariable).value_or("");
  // With no name set this is true without listing interfaces, even on a host that has none.
  if (exists != nullptr) *exists = only.empty() || !Candidates(only).empty();
  return only;
}

bool OpenBroadcastClient(platform::UdpClient* client) {
  const std::string only = ChosenInterface(nullptr);
  const std::vector<platform::BroadcastInterface> interfaces = Candidates(only);
  if (!interfaces.empty() && client->OpenOn(interfaces)) return true;
  // A named interface that is absent or fails to open gives false, since an unbound socket could
  // send through a different one.
  return only.empty() && client->Open();
}

}  // namespace udp
