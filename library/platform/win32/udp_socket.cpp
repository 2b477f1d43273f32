#include "platform/udp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include "platform/wait_time.h"
#include "platform/win32/winsock.h"

namespace platform {
namespace {

// The control code that switches the unreachable report of a UDP socket on or off; the
// toolchain's headers do not name it.
const DWORD kUdpConnReset = _WSAIOW(IOC_VENDOR, 12);

SOCKET Socket(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

}  // namespace

UdpClient::~UdpClient() {
  Close();
}

namespace {

// A UDP socket with broadcast permission, bound to `local` (dotted, or empty for any
// address) on an ephemeral port; INVALID_SOCKET on failure.
SOCKET OpenSocket(const std::string& local) {
  if (!WinsockReady()) return INVALID_SOCKET;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  BOOL on = TRUE;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  bound.sin_port = 0;
  // Bound to an adapter's own address, a datagram to 255.255.255.255 leaves through that
  // adapter: the way Windows offers to choose the interface of a broadcast.
  if ((!local.empty() && ::inet_pton(AF_INET, local.c_str(), &bound.sin_addr) != 1) ||
      ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) !=
          0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  // Windows turns the unreachable report of one host into a failure of the next receive,
  // which would end a broadcast scan before the other modules' answers are read. Without
  // the report a silent host is a time-out, as on Linux. Not every system knows the
  // option; its absence changes nothing else.
  BOOL report = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s, kUdpConnReset, &report, sizeof report, nullptr, 0, &ignored, nullptr, nullptr);
  return s;
}

}  // namespace

bool UdpClient::Open() {
  Close();
  SOCKET s = OpenSocket("");
  if (s == INVALID_SOCKET) return false;
  handles_.push_back(static_cast<std::intptr_t>(s));
  return true;
}

bool UdpClient::OpenOn(const std::vector<BroadcastInterface>& interfaces) {
  Close();
  for (const BroadcastInterface& link : interfaces) {
    if (handles_.size() >= kMostSockets) break;
    SOCKET s = OpenSocket(link.address);
    if (s != INVALID_SOCKET) handles_.push_back(static_cast<std::intptr_t>(s));
  }
  return IsOpen();
}

void UdpClient::Close() {
  for (std::intptr_t handle : handles_) ::closesocket(Socket(handle));
  handles_.clear();
}

bool UdpClient::SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t size) {
  if (!IsOpen() || (data == nullptr && size > 0) || size > 65507) return false;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) return false;
  bool any = false;
  for (std::intptr_t handle : handles_) {
    int sent = ::sendto(Socket(handle), reinterpret_cast<const char*>(data), static_cast<int>(size),
                        0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    any = any || (sent != SOCKET_ERROR && static_cast<size_t>(sent) == size);
  }
  return any;
}

UdpReceiveResult UdpClient::Receive(uint8_t* buffer, size_t capacity, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  UdpReceiveResult result;
  if (!IsOpen() || (buffer == nullptr && capacity > 0)) {
    result.status = UdpReceiveResult::Status::Error;
    return result;
  }
  const int length = static_cast<int>(std::min<size_t>(capacity, 65536));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  // Bounded by the deadline: every pass waits in select until a datagram or the deadline
  // (never less than the time left, in whole milliseconds: select's grain may be no finer),
  // or takes a datagram it signalled. Passes that return nothing (an unreachable report,
  // a signalled datagram gone meanwhile) are bounded too; past that bound the rest of the
  // time is waited out, since a flood of them cannot be told from nothing either.
  for (int pass = 0;; ++pass) {
    // 0 only once the deadline has come; the first pass still takes what is there.
    const int wait_ms = MillisecondsUntil(deadline);
    if (pass > 0 && wait_ms == 0) return result;  // Nothing
    if (pass >= kMostEmptyPasses) {
      ::Sleep(static_cast<DWORD>(wait_ms));
      continue;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (std::intptr_t handle : handles_) FD_SET(Socket(handle), &readable);
    timeval wait{static_cast<long>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000};
    int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) break;
    if (ready == 0) continue;  // the deadline, or an early return: the clock decides
    SOCKET ready_socket = Socket(handles_.front());
    for (std::intptr_t handle : handles_) {
      if (FD_ISSET(Socket(handle), &readable)) {
        ready_socket = Socket(handle);
        break;
      }
    }
    sockaddr_in from{};
    int from_size = sizeof from;
    int got = ::recvfrom(ready_socket, reinterpret_cast<char*>(buffer), length, 0,
                         reinterpret_cast<sockaddr*>(&from), &from_size);
    // A datagram larger than the buffer is cut and reported as WSAEMSGSIZE: recognised
    // instead of being taken for a short one, as on Linux.
    const bool oversized = got == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE;
    if (got == SOCKET_ERROR && !oversized) {
      int error = ::WSAGetLastError();
      // An unreachable report that got through nonetheless says nothing of the others.
      if (error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAECONNRESET) continue;
      break;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET && ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) {
      result.sender = text;
      result.sender_port = ntohs(from.sin_port);
    }
    if (oversized) {
      result.status = UdpReceiveResult::Status::Truncated;
      return result;
    }
    result.status = UdpReceiveResult::Status::Datagram;
    result.size = static_cast<size_t>(got);
    return result;
  }
  result.status = UdpReceiveResult::Status::Error;
  return result;
}

}  // namespace platform
