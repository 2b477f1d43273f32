/*
 * Keeps the result of the one WSAStartup call, so a failed start stays failed.
 */
#include "platform/win32/winsock.h"

#include <winsock2.h>

namespace platform {

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace platform
