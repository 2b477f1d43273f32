// The shared reply path: one packet per datagram, checksums, register items and the
// scan records they fill; and the request datagrams.
#include "Globalfunctions/udp_reply_path.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "Globalfunctions/log_capture.h"
#include "Globalfunctions/loopback_module.h"

namespace {

using testnet::Bytes;
using testnet::Frame;

// Hands hand-built datagrams straight to AssembleUDP_Data, with no socket, and checks where the
// outcome shows: the scan table, the error counters and the captured log. A test opens a scan with
// BeginScan, feeds replies under a chosen sender address and closes it with EndScan, which returns
// the number of replies counted. Scan and counters are shared state in udp, reached under
// ServiceLock. The counters may already have run up, so tests compare them with a value read
// beforehand. The last test checks the request datagrams byte for byte.
constexpr char kName[] = "Module-Sixteen16";  // 16 characters, no room for a zero

struct Reply {
  uint16_t type = 8, model = 2;
  std::array<uint8_t, 4> version{1, 0, 2, 3};
  std::array<uint8_t, 6> mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
};

// An answer to the scan request: TYPE, VERSION, MODULENAME, ETHERNETMAC.
Bytes ScanAnswer(const Reply& r = {}) {
  // Numbers go high byte first, so type 8 becomes 00 08. The data comes to 5 + 5 + 17 + 7 = 34
  // bytes, and the framed packet to 6 + 34 + 2 = 42.
  Bytes data = {wire::TYPE,
                static_cast<uint8_t>(r.type >> 8),
                static_cast<uint8_t>(r.type),
                static_cast<uint8_t>(r.model >> 8),
                static_cast<uint8_t>(r.model),
                wire::VERSION};
  data.insert(data.end(), r.version.begin(), r.version.end());
  data.push_back(wire::MODULENAME);
  // Stops at 16 because kName also holds a closing zero, which would shift the ETHERNETMAC item by
  // one byte.
  data.insert(data.end(), kName, kName + 16);
  data.push_back(wire::ETHERNETMAC);
  data.insert(data.end(), r.mac.begin(), r.mac.end());
  return Frame(wire::kReadAnswer, data);
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ReplyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pattern other than zero, because zeros are what a written record holds for missing items.
    for (auto& record : table_) std::memset(&record, 0xA5, sizeof record);
  }
  void TearDown() override {
    // Runs even after a failed ASSERT has left the test early, so an open scan ends while table_,
    // whose address it holds, still exists.
    std::lock_guard lock(udp::ServiceLock());
    udp::EndScan();
  }
  void BeginScan(int32_t capacity, bool with_table = true) {
    std::lock_guard lock(udp::ServiceLock());
    udp::BeginScan(with_table ? table_.data() : nullptr, capacity);
  }
  int32_t EndScan() {
    std::lock_guard lock(udp::ServiceLock());
    return udp::EndScan();
  }
  void Feed(const Bytes& datagram, const std::string& sender = "10.77.0.21") {
    // True is expected for dropped datagrams too: the result does not tell whether a reply was
    // accepted.
    EXPECT_TRUE(AssembleUDP_Data(datagram.data(), static_cast<int>(datagram.size()), sender));
  }
  bool Untouched(int index) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&table_[index]);
    for (size_t i = 0; i < sizeof(ModuleDescription); ++i) {
      if (bytes[i] != 0xA5) return false;
    }
    return true;
  }

  testlog::LogCapture log_;
  std::array<ModuleDescription, 4> table_{};
};

TEST_F(ReplyPathTest, RecordHoldsTheDecodedReplyAndTheSender) {
  BeginScan(4);
  Feed(ScanAnswer(), "10.77.0.21");
  ASSERT_EQ(EndScan(), 1);
  const ModuleDescription& r = table_[0];
  EXPECT_EQ(r.Type, 8);
  EXPECT_EQ(r.Model, 2);
  EXPECT_EQ(r.VersionMajor, 2);  // four-byte form 01 00 02 03
  EXPECT_EQ(r.VersionMinor, 3);
  EXPECT_EQ(r.VersionByte0, 1);
  EXPECT_EQ(r.VersionByte1, 0);
  EXPECT_EQ((std::array<int32_t, 6>{r.EthernetMac[0], r.EthernetMac[1], r.EthernetMac[2],
                                    r.EthernetMac[3], r.EthernetMac[4], r.EthernetMac[5]}),
            (std::array<int32_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ((std::array<int32_t, 4>{r.SenderAddress[0], r.SenderAddress[1], r.SenderAddress[2],
                                    r.SenderAddress[3]}),
            (std::array<int32_t, 4>{10, 77, 0, 21}));
  // Compares a fixed 16 bytes, since a name that fills the field has no zero to stop a string
  // comparison.
  EXPECT_EQ(std::memcmp(r.ModuleName, kName, 16), 0);
  EXPECT_TRUE(Untouched(1));
  EXPECT_TRUE(log_.Entries().empty());
}

// A datagram is one reply or nothing: a piece of a reply, two replies in one, or a
// stranger's header announcing more bytes must neither be read nor swallow, or be
// credited with, the next sender's reply.
TEST_F(ReplyPathTest, DatagramThatIsNotOneWholePacketIsDroppedAndCounted) {
  const Bytes answer = ScanAnswer();
  const Bytes merged = Join(answer, answer);
  Bytes announces_more = {0x00, 0x23, 0x00, 0x00, 0x00, 0x24};  // 36 data bytes to come
  Bytes longest_announced = {0x00, 0x23, 0x00, 0x00, 0xFF, 0xFF};
  // 1000 bytes in hand are 6 of header and 994 of data, far short of the 65535 announced.
  longest_announced.resize(1000, 0x11);
  // With an answer of 42 bytes, the cases built from it are 3, 41, 43 and 84 bytes long, so both
  // sides of the exact length are tried.
  const struct {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"first 3 bytes", Bytes(answer.begin(), answer.begin() + 3)},
      {"header only, announcing more", announces_more},
      {"all but the last checksum byte", Bytes(answer.begin(), answer.end() - 1)},
      {"one byte past the packet", Join(answer, {0x00})},
      {"two replies in one datagram", merged},
      {"header announcing 65535 bytes", longest_announced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t dropped_before;
    {
      // The inner block gives the lock back before BeginScan takes it.
      std::lock_guard lock(udp::ServiceLock());
      dropped_before = udp::DroppedDatagramCount();
    }
    BeginScan(4);
    Feed(c.datagram, "10.77.0.66");
    Reply real;
    // The good reply differs from the bad datagram in MAC (0x77, not 0x55) and in sender (21, not
    // 66), so the record shows which one filled it.
    real.mac[5] = 0x77;
    Feed(ScanAnswer(real), "10.77.0.21");
    ASSERT_EQ(EndScan(), 1);
    EXPECT_EQ(table_[0].EthernetMac[5], 0x77);
    EXPECT_EQ(table_[0].SenderAddress[3], 21);
    EXPECT_TRUE(Untouched(1));
    std::lock_guard lock(udp::ServiceLock());
    EXPECT_EQ(udp::DroppedDatagramCount(), dropped_before + 1);
  }
  EXPECT_TRUE(log_.Entries().empty());  // counted, not logged: a flood writes nothing
}

TEST_F(ReplyPathTest, BadChecksumIsCountedLoggedAndDropped) {
  int64_t before;
  {
    std::lock_guard lock(udp::ServiceLock());
    before = udp::ChecksumErrorCount();
  }
  Bytes bad = ScanAnswer();
  // One flipped bit leaves the length right, so the datagram passes as one whole packet and fails
  // at its checksum.
  bad.back() ^= 0x01;
  BeginScan(4);
  Feed(bad, "10.77.0.9");
  Feed(ScanAnswer(), "10.77.0.10");  // the reassembler is at rest again
  EXPECT_EQ(EndScan(), 1);
  EXPECT_EQ(table_[0].SenderAddress[3], 10);
  const std::string expected =
      "ChecksumError occurs. Nb of ChecksumError = " + std::to_string(before + 1) +
      "\t(Brivex_SendData_MAINPORT)";
  EXPECT_EQ(log_.Entries(), (std::vector<testlog::Entry>{{"10.77.0.9", expected}}));
}

TEST_F(ReplyPathTest, UnknownRegisterStopsThePacketAfterWhatWasRead) {
  const Bytes mac_item = {wire::ETHERNETMAC, 1, 2, 3, 4, 5, 6};
  const Bytes type_item = {wire::TYPE, 0, 8, 0, 0};
  const Bytes unknown_item = {wire::VOLTAGE, 0, 1, 0, 0};  // a register the UDP side does not know
  BeginScan(4);
  // TYPE is read here, but the MAC behind the unknown item is never reached, and without a MAC no
  // record is made.
  Feed(Frame(wire::kReadAnswer, Join(Join(type_item, unknown_item), mac_item)), "10.77.0.31");
  Feed(Frame(wire::kReadAnswer, Join(Join(type_item, mac_item), unknown_item)), "10.77.0.32");
  ASSERT_EQ(EndScan(), 1);  // only the packet whose MAC came before the unknown item
  EXPECT_EQ(table_[0].SenderAddress[3], 32);
  EXPECT_EQ(table_[0].Type, 8);
  EXPECT_TRUE(Untouched(1));
  const std::string text = "Receive unknown module gegister\t(ReceiveUDP_Data)";
  // The packet that did give a record is logged as well, under its own sender.
  EXPECT_EQ(log_.Entries(),
            (std::vector<testlog::Entry>{{"10.77.0.31", text}, {"10.77.0.32", text}}));
}

TEST_F(ReplyPathTest, ItemRunningPastTheDataEndsThePacketSilently) {
  BeginScan(4);
  // Length and checksum are right, so the packet itself is accepted; the ETHERNETMAC item has 3 of
  // its 6 bytes. The next packet has 2 of the 16 name bytes.
  Feed(Frame(wire::kReadAnswer, {wire::TYPE, 0, 8, 0, 0, wire::ETHERNETMAC, 1, 2, 3}));
  Feed(Frame(wire::kReadAnswer, {wire::MODULENAME, 'a', 'b'}));
  EXPECT_EQ(EndScan(), 0);
  EXPECT_TRUE(Untouched(0));
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ReplyPathTest, MissingItemsLeaveZerosInTheRecord) {
  BeginScan(4);
  Feed(Frame(wire::kReadAnswer, {wire::ETHERNETMAC, 9, 8, 7, 6, 5, 4}));
  ASSERT_EQ(EndScan(), 1);
  // Zero rather than 0xA5A5A5A5 shows that fields without an item are written too, not left as the
  // caller's memory had them.
  EXPECT_EQ(table_[0].Type, 0);
  EXPECT_EQ(table_[0].VersionMajor, 0);
  EXPECT_EQ(table_[0].EthernetMac[0], 9);
  EXPECT_EQ(std::memcmp(table_[0].ModuleName, std::array<char, 16>{}.data(), 16), 0);
}

TEST_F(ReplyPathTest, LongPacketIsReadWhole) {
  // 6 + 64992 + 2 = 65000 bytes: 12997 TYPE items and one MAC item.
  Bytes data;
  for (int i = 0; i < 12997; ++i) data.insert(data.end(), {wire::TYPE, 0, 8, 0, 2});
  // The MAC comes last, so a record appears only if the items before it were walked through. The
  // data length, 64992, is above 32767 and would turn negative in a signed 16-bit number.
  data.insert(data.end(), {wire::ETHERNETMAC, 1, 2, 3, 4, 5, 6});
  const Bytes packet = Frame(wire::kReadAnswer, data);
  ASSERT_EQ(packet.size(), 65000u);
  BeginScan(4);
  Feed(packet);
  ASSERT_EQ(EndScan(), 1);
  EXPECT_EQ(table_[0].Model, 2);
}

TEST_F(ReplyPathTest, CapacityLimitsTheRecordsButNotTheCount) {
  const struct {
    int32_t capacity;
    bool with_table;
    // Three replies arrive in each case. Capacity 2 keeps the first two and still counts 3; zero,
    // a negative capacity and a null table keep none and count 3 as well.
    int written;
  } cases[] = {{2, true, 2}, {0, true, 0}, {-1, true, 0}, {5, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    // The framework calls SetUp once per test, so the pattern is laid again by hand for each case.
    SetUp();
    BeginScan(c.capacity, c.with_table);
    for (uint8_t k = 1; k <= 3; ++k) {
      Reply reply;
      reply.mac[5] = k;
      Feed(ScanAnswer(reply));
    }
    EXPECT_EQ(EndScan(), 3);
    for (int i = 0; i < 4; ++i) {
      if (i < c.written) {
        // Replies carry 1, 2, 3 in arrival order, so record i must hold i + 1.
        EXPECT_EQ(table_[i].EthernetMac[5], i + 1);
      } else {
        EXPECT_TRUE(Untouched(i)) << i;
      }
    }
  }
}

TEST(UdpRequests, MatchTheWorkedDatagrams) {
  // The last two bytes are the complement of the sum of the 16-bit words before them: 0021 + 0000
  // + 0004 + 0001 + 1511 = 1537, which gives EAC8.
  EXPECT_EQ(udp::ScanRequest(),
            (Bytes{0x00, 0x21, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x15, 0x11, 0xEA, 0xC8}));
  EXPECT_EQ(udp::TypeRequest(), (Bytes{0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xDD}));
  const int32_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const int32_t ip[4] = {192, 168, 16, 101};
  const int32_t mask[4] = {255, 255, 255, 0};
  // The length 0x0E is 6 MAC + 4 address + 4 mask bytes. The words add up to 336DE; the carry 3 is
  // added back to give 36E1, whose complement is C91E.
  EXPECT_EQ(udp::IPChangeRequest(mac, ip, mask),
            (Bytes{0x00, 0x2A, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x11, 0x22, 0x33, 0x44,
                   0x55, 0xC0, 0xA8, 0x10, 0x65, 0xFF, 0xFF, 0xFF, 0x00, 0xC9, 0x1E}));
}

}  // namespace
