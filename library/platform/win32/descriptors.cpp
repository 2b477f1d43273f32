// The shortage probe on Windows: a socket made and let go. Winsock's lack of handles or
// buffers is reported with the C library's text for EMFILE, as on the other systems.
#include "platform/descriptors.h"

#include <winsock2.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/winsock.h"

namespace platform {

std::string DescriptorShortage() {
  if (!WinsockReady()) return {};
  const SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (probe != INVALID_SOCKET) {
    closesocket(probe);
    return {};
  }
  const int error = WSAGetLastError();
  if (error != WSAEMFILE && error != WSAENOBUFS) return {};
  return std::strerror(EMFILE);
}

}  // namespace platform
