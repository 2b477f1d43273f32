// The UDP client on loopback: timed receive, sender text, oversized datagrams.
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

using Status = platform::UdpReceiveResult::Status;

// A plain socket on an ephemeral loopback port that answers whoever wrote to it.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
      port_ = ntohs(local.sin_port);
    }
    timeval wait{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  uint16_t port() const { return port_; }
  // Waits for the client's datagram, then answers it with each of `answers`.
  bool AnswerWith(const std::vector<std::vector<uint8_t>>& answers) {
    uint8_t buffer[256];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) < 0)
      return false;
    for (const auto& a : answers) {
      if (::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), size) < 0)
        return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(UdpClient, OversizedDatagramIsDroppedWholeAndTheNextOneIsIntact) {
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  platform::UdpClient client;
  ASSERT_TRUE(client.Open());
  const uint8_t hello[] = {1, 2, 3};
  ASSERT_TRUE(client.SendTo("127.0.0.1", peer.port(), hello, sizeof hello));
  const std::vector<uint8_t> big(60, 0xEE), small = {9, 8, 7, 6, 5};
  ASSERT_TRUE(peer.AnswerWith({big, small, big}));

  std::vector<uint8_t> buffer(50);  // exact size, so a write past it is caught by ASan
  platform::UdpReceiveResult first = client.Receive(buffer.data(), buffer.size(), 2000);
  EXPECT_EQ(first.status, Status::Truncated);
  platform::UdpReceiveResult second = client.Receive(buffer.data(), buffer.size(), 2000);
  ASSERT_EQ(second.status, Status::Datagram);
  EXPECT_EQ(second.sender, "127.0.0.1");
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(second.size)),
            small);
  EXPECT_EQ(client.Receive(buffer.data(), buffer.size(), 2000).status, Status::Truncated);
}

TEST(UdpClient, ReceiveWaitsTheGivenTimeWhenNothingComes) {
  platform::UdpClient client;
  ASSERT_TRUE(client.Open());
  uint8_t buffer[8];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Receive(buffer, sizeof buffer, 150).status, Status::Nothing);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(145));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(UdpClient, FailuresAreResults) {
  platform::UdpClient closed;
  uint8_t buffer[8];
  const uint8_t byte = 0;
  EXPECT_FALSE(closed.SendTo("127.0.0.1", 7010, &byte, 1));
  EXPECT_EQ(closed.Receive(buffer, sizeof buffer, 10).status, Status::Error);
  platform::UdpClient client;
  ASSERT_TRUE(client.Open());
  EXPECT_FALSE(client.SendTo("-1.0.0.300", 7010, &byte, 1));
}

}  // namespace
