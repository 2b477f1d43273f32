// The simulated module's UDP port 7010: reads, the scan answer and the IP change.
#include "sim_test_util.h"

namespace brivex::test {
namespace {

// Talks to a simulated module over loopback UDP: a single register read, a scan of four registers
// and the request that changes its IP address. The two read tests send literal bytes, so they do
// not depend on the frame builder the other tests use. The address tests build their request with
// IPChange, expect an acknowledgement from the old address, and then wait on the module's counter
// or poll the old address to learn how the move ended.
TEST(SimUdp, OpeningTestReadGetsTheWorkedAnswer) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  // Six header bytes, the last two giving payload length 1, then register address 0x00 and the
  // checksum. The checksum is the complement of the sum of the 16-bit words: 0x0021 + 0x0001 =
  // 0x0022, which gives 0xFFDD.
  const auto answer = UdpExchange(module->Address(), sim::kUdpPort,
                                  {0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xDD});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer,
            (Bytes{0x00, 0x23, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x08, 0x00, 0x00, 0xF7, 0xD7}));
}

TEST(SimUdp, ScanRequestGetsTheIdentityIn42Bytes) {
  sim::Options options;
  options.identity.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  options.identity.name = {'L', 'I', 'N', 'E', '-', '3'};
  auto module = StartSimulatorOnFreeLoopback(options);
  ASSERT_NE(module, nullptr);
  const auto answer =
      UdpExchange(module->Address(), sim::kUdpPort,
                  {0x00, 0x21, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x15, 0x11, 0xEA, 0xC8});
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 42u);
  EXPECT_TRUE(ChecksumGood(*answer));
  // The items follow the order of the request, so 0x15 comes before 0x11.
  Bytes expected = {0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00,
                    0x05, 0x15, 'L',  'I',  'N',  'E',  '-',  '3'};
  // The name register is 16 bytes wide, so six letters need ten zeros. The payload is then 5 + 5 +
  // 17 + 7 = 34 bytes, and 8 bytes of header and checksum make 42.
  expected.resize(expected.size() + 10, 0);
  expected.insert(expected.end(), {0x11, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  EXPECT_EQ(Payload(*answer), expected);
}

// The payload is 14 bytes: six of MAC, then four each of address and mask, first part first. The
// sizes of ip and mask are not checked, so callers must pass four bytes.
Bytes IPChange(const std::array<uint8_t, 6>& mac, const Bytes& ip, const Bytes& mask) {
  Bytes payload(mac.begin(), mac.end());
  payload.insert(payload.end(), ip.begin(), ip.end());
  payload.insert(payload.end(), mask.begin(), mask.end());
  return Frame(wire::kIPChangeRequest, payload, 1);
}

Bytes AddressBytes(const std::string& text) {
  int a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d), 4);
  return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
          static_cast<uint8_t>(d)};
}

TEST(SimUdp, IPChangeForItsMacIsAcknowledgedThenApplied) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  const std::string old_address = module->Address();
  std::string new_address = RandomLoopbackAddress();
  // The two addresses must differ, or the checks that the old one has gone silent would be aimed
  // at the module's new address.
  for (int i = 0; i < 10 && new_address == old_address; ++i) new_address = RandomLoopbackAddress();
  const auto mac = sim::Identity{}.mac;

  // Another module's MAC: nothing comes back, nothing changes.
  auto other = mac;
  other[5] ^= 1;
  EXPECT_FALSE(UdpExchange(old_address, sim::kUdpPort,
                           IPChange(other, AddressBytes(new_address), {255, 0, 0, 0}), 300ms));
  EXPECT_EQ(module->GetCounters().ip_changes, 0);

  const auto ack = UdpExchange(old_address, sim::kUdpPort,
                               IPChange(mac, AddressBytes(new_address), {255, 255, 0, 0}));
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ChecksumGood(*ack));
  // The acknowledgement comes before the move, so the new address can be checked only after the
  // counter has risen.
  ASSERT_TRUE(module->WaitFor([](const sim::Counters& c) { return c.ip_changes == 1; }, 5000ms));
  EXPECT_EQ(module->Address(), new_address);

  const auto read = UdpExchange(new_address, sim::kUdpPort,
                                Frame(wire::kReadRequest, {wire::IPADDRESS, wire::SUBNETMASK}));
  ASSERT_TRUE(read.has_value());
  Bytes expected = {wire::IPADDRESS};
  for (uint8_t b : AddressBytes(new_address)) expected.push_back(b);
  expected.insert(expected.end(), {wire::SUBNETMASK, 255, 255, 0, 0});
  EXPECT_EQ(Payload(*read), expected);
  EXPECT_NE(TcpClient::Connect(new_address, sim::kMainPort), nullptr);
  EXPECT_EQ(TcpClient::Connect(old_address, sim::kMainPort), nullptr);
  EXPECT_FALSE(UdpExchange(old_address, sim::kUdpPort, Frame(wire::kReadRequest, {0}), 200ms));
}

TEST(SimUdp, IPChangeToAnAddressThatNeverComesGoesBackToTheOldOne) {
  sim::Options options;
  options.rebind_timeout_ms = 300;
  auto module = StartSimulatorOnFreeLoopback(options);
  ASSERT_NE(module, nullptr);
  const std::string old_address = module->Address();
  // 192.0.2.1 (documentation range) is on no interface here, so the bind keeps failing.
  ASSERT_TRUE(UdpExchange(old_address, sim::kUdpPort,
                          IPChange(sim::Identity{}.mac, {192, 0, 2, 1}, {255, 255, 255, 0})));
  std::optional<Bytes> read;
  // The old address stays unanswered while the module tries the new one, so early tries may return
  // nothing; the first answer ends the loop.
  for (int i = 0; i < 40 && !read; ++i)  // about 4 s at most: 100 ms per unanswered try
    read = UdpExchange(old_address, sim::kUdpPort, Frame(wire::kReadRequest, {wire::IPADDRESS}),
                       100ms);
  ASSERT_TRUE(read.has_value());
  Bytes expected = {wire::IPADDRESS};
  for (uint8_t b : AddressBytes(old_address)) expected.push_back(b);
  EXPECT_EQ(Payload(*read), expected);
  EXPECT_EQ(module->Address(), old_address);
  // The counter stands for completed moves: this request was acknowledged, yet it does not count.
  EXPECT_EQ(module->GetCounters().ip_changes, 0);
}

// The acknowledgement waits like any UDP answer, and the module moves only once it has left
// (moving first would close the socket it leaves from).
TEST(SimUdp, DelayedIPChangeIsAcknowledgedBeforeTheMove) {
  constexpr auto kDelay = 300ms;
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  sim::Faults f;
  f.udp_reply_delay_ms = static_cast<int>(kDelay.count());
  module->SetFaults(f);
  const std::string old_address = module->Address();
  std::string new_address = RandomLoopbackAddress();
  for (int i = 0; i < 10 && new_address == old_address; ++i) new_address = RandomLoopbackAddress();

  // Taken before the request is sent, so the time measured includes the whole delay.
  const auto start = std::chrono::steady_clock::now();
  const auto ack = UdpExchange(
      old_address, sim::kUdpPort,
      IPChange(sim::Identity{}.mac, AddressBytes(new_address), {255, 255, 0, 0}), 3000ms);
  ASSERT_TRUE(ack.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  EXPECT_TRUE(ChecksumGood(*ack));
  ASSERT_TRUE(module->WaitFor([](const sim::Counters& c) { return c.ip_changes == 1; }, 5000ms));
  EXPECT_EQ(module->Address(), new_address);
}

}  // namespace
}  // namespace brivex::test
