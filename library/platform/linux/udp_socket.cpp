#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/wait_time.h"

namespace platform {
namespace {

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

UdpClient::~UdpClient() {
  Close();
}

namespace {

// A UDP socket with broadcast permission, bound to `local` (dotted, or empty for any
// address) on an ephemeral port; -1 on failure.
int OpenSocket(const std::string& local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  bound.sin_port = 0;
  // Bound to an interface's own address, a datagram to 255.255.255.255 leaves through
  // that interface, whatever the routes say, and needs no privilege.
  if ((!local.empty() && ::inet_pton(AF_INET, local.c_str(), &bound.sin_addr) != 1) ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool UdpClient::Open() {
  Close();
  int fd = OpenSocket("");
  if (fd < 0) return false;
  handles_.push_back(fd);
  return true;
}

bool UdpClient::OpenOn(const std::vector<BroadcastInterface>& interfaces) {
  Close();
  for (const BroadcastInterface& link : interfaces) {
    if (handles_.size() >= kMostSockets) break;
    int fd = OpenSocket(link.address);
    if (fd >= 0) handles_.push_back(fd);
  }
  return IsOpen();
}

void UdpClient::Close() {
  for (std::intptr_t handle : handles_) ::close(Fd(handle));
  handles_.clear();
}

bool UdpClient::SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t size) {
  if (!IsOpen() || (data == nullptr && size > 0)) return false;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) return false;
  bool any = false;
  for (std::intptr_t handle : handles_) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ssize_t sent = ::sendto(Fd(handle), data, size, MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
      if (sent >= 0) {
        any = any || static_cast<size_t>(sent) == size;
        break;
      }
      if (errno != EINTR) break;  // this interface cannot send now; the others still may
    }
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
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::vector<pollfd> entries;
  for (std::intptr_t handle : handles_) entries.push_back(pollfd{Fd(handle), POLLIN, 0});
  // Bounded by the deadline: every pass waits in poll until a datagram or the deadline
  // (never less than the time left), or takes a datagram the kernel signalled. Passes
  // that return nothing (an interrupted wait, a signalled datagram the kernel then
  // dropped) are bounded too; past that bound the rest of the time is waited out, since
  // a flood of them cannot be told from nothing either.
  for (int pass = 0;; ++pass) {
    // 0 only once the deadline has come; the first pass still takes what is there.
    const int wait_ms = MillisecondsUntil(deadline);
    if (pass > 0 && wait_ms == 0) return result;  // Nothing
    if (pass >= kMostEmptyPasses) {
      ::poll(nullptr, 0, wait_ms);
      continue;
    }
    for (pollfd& entry : entries) entry.revents = 0;
    int ready = ::poll(entries.data(), entries.size(), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;  // the deadline, or an interrupted wait: the clock decides
    int fd = entries.front().fd;
    for (const pollfd& entry : entries) {
      if (entry.revents != 0) {
        fd = entry.fd;
        break;
      }
    }
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    // MSG_TRUNC makes the kernel report the datagram's real length, so an oversized
    // datagram is recognised instead of being taken for a short one.
    ssize_t got = ::recvfrom(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET && ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) {
      result.sender = text;
      result.sender_port = ntohs(from.sin_port);
    }
    if (static_cast<size_t>(got) > capacity) {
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
