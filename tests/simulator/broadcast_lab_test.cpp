// Broadcast discovery and the IP change in a network-namespace lab: two modules answer a
// scan sent to 255.255.255.255, and one moves to an address the lab adds afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "sim_test_util.h"
#include "support/netns_lab.h"

namespace brivex::test {
namespace {

struct Datagram {
  std::string from;
  Bytes bytes;
};

// Broadcasts one request and collects what arrives until 300 ms pass without a datagram.
std::vector<Datagram> Broadcast(const Bytes& request) {
  std::vector<Datagram> got;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return got;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sim::kUdpPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >
      0) {
    for (int i = 0; i < 50; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 300) <= 0) break;
      uint8_t buffer[1024];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      char text[INET_ADDRSTRLEN];
      got.push_back(
          {inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), Bytes(buffer, buffer + n)});
    }
  }
  close(fd);
  return got;
}

void Lab() {
  ASSERT_TRUE(SetUpBroadcastLab("10.77.0.1/24"));
  ASSERT_TRUE(Ip("addr add 10.77.0.2/24 dev lab0"));
  ASSERT_TRUE(Ip("addr add 10.77.0.3/24 dev lab0"));
  std::vector<std::unique_ptr<sim::SimulatedModule>> modules;
  for (uint8_t k = 0; k < 2; ++k) {
    sim::Options options;
    options.address = k == 0 ? "10.77.0.2" : "10.77.0.3";
    options.udp_broadcast = true;
    options.identity.mac[5] = static_cast<uint8_t>(0x60 + k);
    modules.push_back(std::make_unique<sim::SimulatedModule>(options));
    std::string error;
    ASSERT_TRUE(modules.back()->Start(&error)) << error;
  }

  const auto scan =
      Broadcast({0x00, 0x21, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x15, 0x11, 0xEA, 0xC8});
  ASSERT_EQ(scan.size(), 2u);
  std::set<std::string> senders;
  for (const auto& d : scan) {
    senders.insert(d.from);
    EXPECT_EQ(d.bytes.size(), 42u);
    const auto items = Items(Payload(d.bytes));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3].data.back(), d.from == "10.77.0.2" ? 0x60 : 0x61);
  }
  EXPECT_EQ(senders, (std::set<std::string>{"10.77.0.2", "10.77.0.3"}));

  // The change is acknowledged by the addressed module alone, from its current address;
  // the module then waits for the lab to add the new address.
  const auto mac = sim::Identity{}.mac;
  Bytes change(mac.begin(), mac.end());
  change[5] = 0x60;
  change.insert(change.end(), {10, 77, 0, 9, 255, 255, 255, 0});
  const auto ack = Broadcast(Frame(wire::kIPChangeRequest, change, 1));
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].from, "10.77.0.2");
  EXPECT_EQ(modules[0]->GetCounters().ip_changes, 0);
  ASSERT_TRUE(Ip("addr add 10.77.0.9/24 dev lab0"));
  ASSERT_TRUE(
      modules[0]->WaitFor([](const sim::Counters& c) { return c.ip_changes == 1; }, 5000ms));
  const auto read =
      UdpExchange("10.77.0.9", sim::kUdpPort, Frame(wire::kReadRequest, {wire::IPADDRESS}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Payload(*read), (Bytes{wire::IPADDRESS, 10, 77, 0, 9}));
  EXPECT_EQ(Broadcast(Frame(wire::kReadRequest, {wire::TYPE})).size(), 2u);
}

TEST(SimBroadcastLab, ScanAndIPChangeInANetworkNamespace) {
  RunNetworkLab(Lab);
}

}  // namespace
}  // namespace brivex::test
