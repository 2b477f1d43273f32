/*
 * Walks the system's address list once, filters it, and returns copied name and address texts, so
 * nothing in the result points into the freed list.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace platform {

std::vector<BroadcastInterface> BroadcastInterfaces() {
  std::vector<BroadcastInterface> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may give an entry with no address, so the null test must come before sa_family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_name == nullptr)
      continue;
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK)) continue;
    // An interface with several addresses comes once per address: its first one serves.
    const std::string name = entry->ifa_name;
    if (std::any_of(found.begin(), found.end(),
                    [&](const BroadcastInterface& i) { return i.name == name; }))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // A failed conversion records no name, so a later address of the same interface can still
    // serve.
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    found.push_back({name, text});
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace platform
