/*
 * Tells whether an address answers an ICMP echo; a null address or an exception counts as no
 * answer.
 */
#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/udp_services.h"
#include "platform/icmp.h"

namespace {
constexpr int kPingWaitMs = 5000;
}

bool PingIPAddress(const int32_t* address) {
  if (address == nullptr) return false;
  try {
    return platform::IcmpEcho(IPAddressToText(address), kPingWaitMs);
  } catch (...) {
    return false;
  }
}
