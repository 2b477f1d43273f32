#include "platform/icmp.h"

// Winsock first, then the helper API that builds on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstdint>

#include "platform/win32/winsock.h"

namespace platform {
namespace {

constexpr DWORD kPayloadSize = 32;

}  // namespace

// The system's echo service: no socket kind to choose, and no privilege needed.
bool IcmpEcho(const std::string& host, int timeout_ms, IcmpSocketKind) {
  if (!WinsockReady()) return false;
  IN_ADDR target{};
  if (::inet_pton(AF_INET, host.c_str(), &target) != 1) return false;
  HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return false;
  char payload[kPayloadSize];
  for (DWORD i = 0; i < kPayloadSize; ++i) payload[i] = static_cast<char>('a' + i % 23);
  // Room for one answer, its echoed payload and an ICMP error's quoted bytes.
  alignas(ICMP_ECHO_REPLY) unsigned char reply[sizeof(ICMP_ECHO_REPLY) + kPayloadSize + 8 + 64];
  DWORD answers = ::IcmpSendEcho(icmp, target.S_un.S_addr, payload, kPayloadSize, nullptr, reply,
                                 sizeof reply, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
  bool answered = false;
  if (answers > 0) {
    const auto* first = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
    answered = first->Status == IP_SUCCESS && first->Address == target.S_un.S_addr;
  }
  ::IcmpCloseHandle(icmp);
  return answered;
}

}  // namespace platform
