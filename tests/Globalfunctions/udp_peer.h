// A UDP socket on a loopback address of its own, for tests that play a module and the
// strangers around it: it learns who asked, and sends whatever the test scripts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testnet {

class UdpPeer {
 public:
  // Binds a random address of 127.0.0.0/8 (never `avoid`), on `port` (0: any). With
  // `same_address_as` it takes that peer's address instead, on another port.
  explicit UdpPeer(uint16_t port, const UdpPeer* same_address_as = nullptr) {
    std::random_device seed;
    std::mt19937 engine(seed());
    auto pick = [&engine] { return static_cast<uint32_t>(engine()); };
    for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
      uint32_t host = same_address_as != nullptr ? same_address_as->host_
                                                 : (127u << 24) | ((178u + pick() % 50) << 16) |
                                                       ((pick() % 256) << 8) | (1 + pick() % 254);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(port);
      local.sin_addr.s_addr = htonl(host);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        fd_ = fd;
        host_ = host;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool Bound() const { return fd_ >= 0; }
  std::vector<int32_t> Address() const {
    return {static_cast<int32_t>(host_ >> 24), static_cast<int32_t>((host_ >> 16) & 0xFF),
            static_cast<int32_t>((host_ >> 8) & 0xFF), static_cast<int32_t>(host_ & 0xFF)};
  }
  std::string AddressText() const {
    std::vector<int32_t> a = Address();
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  }

  // Waits at most timeout_ms for a datagram and remembers its sender; false when none came.
  bool AwaitRequest(int timeout_ms) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    uint8_t buffer[2048];
    socklen_t size = sizeof asker_;
    return ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&asker_), &size) >=
           0;
  }
  const sockaddr_in& Asker() const { return asker_; }

  void SendTo(const sockaddr_in& to, const std::vector<uint8_t>& datagram) const {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }

 private:
  int fd_ = -1;
  uint32_t host_ = 0;
  sockaddr_in asker_{};
};

}  // namespace testnet
