#include "platform/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/wait_time.h"

namespace platform {
namespace {

constexpr size_t kEchoSize = 8 + 32;  // header and a small payload
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kTimeExceeded = 11;

std::atomic<uint16_t> g_sequence{0};

// One's complement of the one's complement sum of big-endian 16-bit words. Carries are folded back
// into the low half: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, and the result is 0.
uint16_t InternetChecksum(const uint8_t* bytes, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (size % 2 != 0) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice; a negative fd means the open failed and is left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Verdict { Ignore, Answered, Refused };

// A received ICMP message (header first) judged against our request.
Verdict Judge(const uint8_t* icmp, size_t size, uint16_t id, uint16_t sequence, bool check_id) {
  if (size < 8) return Verdict::Ignore;
  if (icmp[0] == kEchoReply) {
    bool ours = Read16(icmp + 6) == sequence && (!check_id || Read16(icmp + 4) == id);
    return ours ? Verdict::Answered : Verdict::Ignore;
  }
  if (icmp[0] == kUnreachable || icmp[0] == kTimeExceeded) {
    // The report quotes the original IP header and the first 8 bytes of our echo.
    const uint8_t* quoted = icmp + 8;
    size_t left = size - 8;
    if (left < sizeof(iphdr)) return Verdict::Ignore;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, so at least 28 quoted
    // bytes are needed to read the echo's identifier and sequence.
    size_t header = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    if (header < sizeof(iphdr) || left < header + 8) return Verdict::Ignore;
    const uint8_t* echo = quoted + header;
    bool ours = echo[0] == kEchoRequest && Read16(echo + 6) == sequence &&
                (!check_id || Read16(echo + 4) == id);
    return ours ? Verdict::Refused : Verdict::Ignore;
  }
  return Verdict::Ignore;
}

bool Echo(int fd, bool raw, const in_addr& target, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  uint16_t id = static_cast<uint16_t>(::getpid() & 0xFFFF);
  const uint16_t sequence = ++g_sequence;
  bool check_id = raw;

  uint8_t request[kEchoSize] = {};
  request[0] = kEchoRequest;
  request[4] = static_cast<uint8_t>(id >> 8);
  request[5] = static_cast<uint8_t>(id);
  request[6] = static_cast<uint8_t>(sequence >> 8);
  request[7] = static_cast<uint8_t>(sequence);
  for (size_t i = 8; i < kEchoSize; ++i) request[i] = static_cast<uint8_t>(i);
  uint16_t sum = InternetChecksum(request, kEchoSize);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  if (::sendto(fd, request, kEchoSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(kEchoSize)) {
    return false;
  }
  if (!raw) {
    // The kernel puts the socket's own identifier in place of ours.
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0) {
      id = ntohs(local.sin_port);
      check_id = true;
    }
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  uint8_t packet[1500];
  for (;;) {
    const int wait_ms = MillisecondsUntil(deadline);
    if (wait_ms == 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    ssize_t got = ::recvfrom(fd, packet, sizeof packet, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;  // for instance a reported unreachable host
    }
    const uint8_t* icmp = packet;
    size_t size = static_cast<size_t>(got);
    if (raw) {
      // A raw socket sees every ICMP message of the host, behind its IP header.
      if (size < sizeof(iphdr)) continue;
      size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
      if (header < sizeof(iphdr) || size < header) continue;
      icmp += header;
      size -= header;
      if (size >= 1 && icmp[0] == kEchoReply && from.sin_addr.s_addr != target.s_addr) continue;
    }
    switch (Judge(icmp, size, id, sequence, check_id)) {
      case Verdict::Answered:
        return true;
      case Verdict::Refused:
        return false;
      case Verdict::Ignore:
        break;
    }
  }
}

}  // namespace

bool IcmpEcho(const std::string& host, int timeout_ms, IcmpSocketKind kind) {
  in_addr target{};
  // Takes numeric dotted addresses only; a host name fails here without a lookup.
  if (::inet_pton(AF_INET, host.c_str(), &target) != 1) return false;
  if (kind != IcmpSocketKind::Raw) {
    Socket datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    // The raw socket is a fallback for a datagram socket that cannot be opened, not for an echo
    // that got no answer.
    if (datagram.fd() >= 0) return Echo(datagram.fd(), false, target, timeout_ms);
    if (kind == IcmpSocketKind::Datagram) return false;
  }
  Socket raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (raw.fd() < 0) return false;
  return Echo(raw.fd(), true, target, timeout_ms);
}

}  // namespace platform
