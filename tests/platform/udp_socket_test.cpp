// The UDP client on loopback: timed receive, sender text, oversized datagrams.
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/loopback_udp_peer.h"

namespace {

using Status = platform::UdpReceiveResult::Status;
using Peer = testnet::LoopbackUdpPeer;

TEST(UdpClient, OversizedDatagramIsDroppedWholeAndTheNextOneIsIntact) {
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  platform::UdpClient client;
  ASSERT_TRUE(client.Open());
  const uint8_t hello[] = {1, 2, 3};
  ASSERT_TRUE(client.SendTo("127.0.0.1", peer.port(), hello, sizeof hello));
  const std::vector<uint8_t> big(60, 0xEE), small = {9, 8, 7, 6, 5};
  ASSERT_TRUE(peer.AnswerWith({big, small, big}));
  EXPECT_EQ(peer.received(), std::vector<uint8_t>(hello, hello + sizeof hello));

  std::vector<uint8_t> buffer(50);  // exact size, so a write past it is caught by ASan
  platform::UdpReceiveResult first = client.Receive(buffer.data(), buffer.size(), 2000);
  EXPECT_EQ(first.status, Status::Truncated);
  platform::UdpReceiveResult second = client.Receive(buffer.data(), buffer.size(), 2000);
  ASSERT_EQ(second.status, Status::Datagram);
  EXPECT_EQ(second.sender, "127.0.0.1");
  EXPECT_EQ(second.sender_port, peer.port());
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
