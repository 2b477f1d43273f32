// The UDP client on loopback: timed receive, sender text, oversized datagrams, one socket
// per interface.
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/loopback_udp_peer.h"

namespace {

using Status = platform::UdpReceiveResult::Status;
using Peer = testnet::LoopbackUdpPeer;

// With a 50-byte buffer the answers of 60, 5 and 60 bytes must come out as Truncated, Datagram and
// Truncated. The second result is the telling one: if the 10 bytes left over from the first
// datagram stayed queued, they would appear in front of the 5 small ones.
TEST(UdpClient, OversizedDatagramIsDroppedWholeAndTheNextOneIsIntact) {
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  platform::UdpClient client;
  ASSERT_TRUE(client.Open());
  const uint8_t hello[] = {1, 2, 3};
  // The client has to speak first, since the peer answers to the address this datagram came from.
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

// A wait that gets nothing reports Nothing, never an error, and never before its time:
// short waits end within their last millisecond, where a wait rounded down to whole
// milliseconds turns into zero-time polls that a fast machine runs out of.
TEST(UdpClient, ReceiveWaitsTheGivenTimeWhenNothingComes) {
  using Clock = std::chrono::steady_clock;
  platform::UdpClient one, several;
  ASSERT_TRUE(one.Open());
  ASSERT_TRUE(several.OpenOn({{"first", "127.0.0.1"}, {"second", "127.0.0.2"}}));
  uint8_t buffer[8];
  struct Case {
    int timeout_ms;
    int times;
  };
  for (const Case c : {Case{1, 300}, Case{2, 200}, Case{3, 100}, Case{150, 2}}) {
    for (platform::UdpClient* client : {&one, &several}) {
      for (int i = 0; i < c.times; ++i) {
        const auto start = Clock::now();
        const Status status = client->Receive(buffer, sizeof buffer, c.timeout_ms).status;
        const auto waited = Clock::now() - start;
        ASSERT_EQ(status, Status::Nothing) << c.timeout_ms << " ms, pass " << i;
        ASSERT_GE(waited, std::chrono::milliseconds(c.timeout_ms)) << "pass " << i;
      }
    }
  }
  // No time at all: what is there already, and otherwise nothing.
  EXPECT_EQ(one.Receive(buffer, sizeof buffer, 0).status, Status::Nothing);
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  const uint8_t hello[] = {7};
  ASSERT_TRUE(one.SendTo("127.0.0.1", peer.port(), hello, sizeof hello));
  ASSERT_TRUE(peer.AnswerWith({{5}}));
  // The answer has left the peer and arrives in a moment: zero-time looks find it.
  const auto until = Clock::now() + std::chrono::seconds(2);
  Status status = Status::Nothing;
  for (int i = 0; i < 2000 && status == Status::Nothing && Clock::now() < until; ++i) {
    status = one.Receive(buffer, sizeof buffer, 0).status;
    if (status == Status::Nothing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(status, Status::Datagram);
}

// Two loopback addresses stand for two interfaces: each send goes out once from each, and
// the answers to both come back through the one client.
TEST(UdpClient, OneDatagramPerInterfaceAndTheAnswersOfAll) {
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  platform::UdpClient client;
  ASSERT_TRUE(client.OpenOn({{"first", "127.0.0.1"}, {"second", "127.0.0.2"}}));
  const uint8_t hello[] = {7};
  ASSERT_TRUE(client.SendTo("127.0.0.1", peer.port(), hello, sizeof hello));
  ASSERT_TRUE(peer.AnswerWith({{1}}));
  // Read before the second AnswerWith, because sender_port() then reports the other socket's
  // source port.
  const uint16_t first_port = peer.sender_port();
  ASSERT_TRUE(peer.AnswerWith({{2}}));
  EXPECT_NE(peer.sender_port(), first_port) << "two sockets, two sources";
  EXPECT_EQ(peer.received(), std::vector<uint8_t>(hello, hello + sizeof hello));
  std::vector<uint8_t> answers;
  uint8_t buffer[8];
  for (int i = 0; i < 2; ++i) {
    platform::UdpReceiveResult got = client.Receive(buffer, sizeof buffer, 2000);
    ASSERT_EQ(got.status, Status::Datagram);
    ASSERT_EQ(got.size, 1u);
    answers.push_back(buffer[0]);
  }
  // The two answers arrive on separate sockets, so their order is not fixed and sorting makes the
  // comparison independent of it.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(client.Receive(buffer, sizeof buffer, 100).status, Status::Nothing);

  // An interface whose socket cannot be made is left out; none left is a failure.
  EXPECT_TRUE(client.OpenOn({{"bad", "300.1.2.3"}, {"first", "127.0.0.1"}}));
  // The client is still open from the call above, so this also shows that a failed OpenOn closes
  // it instead of keeping the earlier socket.
  EXPECT_FALSE(client.OpenOn({{"bad", "300.1.2.3"}}));
  EXPECT_FALSE(client.IsOpen());
}

TEST(UdpClient, FailuresAreResults) {
  platform::UdpClient closed;
  uint8_t buffer[8];
  const uint8_t byte = 0;
  EXPECT_FALSE(closed.SendTo("127.0.0.1", 7010, &byte, 1));
  // A client that was never opened reports Error, not the Nothing of an elapsed wait, so callers
  // can tell the two apart.
  EXPECT_EQ(closed.Receive(buffer, sizeof buffer, 10).status, Status::Error);
  platform::UdpClient client;
  ASSERT_TRUE(client.Open());
  // The client is open here, so the refusal comes from the address, whose -1 and 300 lie outside
  // the 0 to 255 of an IPv4 part.
  EXPECT_FALSE(client.SendTo("-1.0.0.300", 7010, &byte, 1));
}

}  // namespace
