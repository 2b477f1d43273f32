// The scan and the opening test with strangers on the network: hosts that answer in the
// module's place, from another address or port, send pieces of packets, or never stop.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "Globalfunctions/log_capture.h"
#include "Globalfunctions/loopback_module.h"
#include "Globalfunctions/udp_peer.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"

namespace {

using testnet::Bytes;
using testnet::Frame;
using testnet::ScanAnswer;
using testnet::TypeAnswer;
using testnet::UdpPeer;

constexpr uint16_t kModulePort = 7010;

// A header announcing 36 data bytes that never come: under reassembly across datagrams
// it swallowed the real reply that followed.
const Bytes kLonelyHeader = {0x00, 0x23, 0x00, 0x00, 0x00, 0x24};

int64_t Dropped() {
  std::lock_guard lock(udp::ServiceLock());
  return udp::DroppedDatagramCount();
}

std::array<int32_t, 4> SenderOf(const ModuleDescription& record) {
  return {record.SenderAddress[0], record.SenderAddress[1], record.SenderAddress[2],
          record.SenderAddress[3]};
}

std::array<int32_t, 4> AsArray(const std::vector<int32_t>& a) {
  return {a[0], a[1], a[2], a[3]};
}

struct Network {
  UdpPeer module{kModulePort};
  UdpPeer elsewhere{kModulePort};   // another address, the service port
  UdpPeer other_port{0, &module};   // the module's address, another port
  UdpPeer elsewhere_other_port{0};  // another address, another port
  bool Ready() const {
    return module.Bound() && elsewhere.Bound() && other_port.Bound() &&
           elsewhere_other_port.Bound();
  }
};

TEST(ScanWithStrangers, EachModuleIsRecordedUnderItsOwnAddressAndStrangersAreIgnored) {
  testlog::LogCapture log;
  Network net;
  ASSERT_TRUE(net.Ready());
  const int64_t dropped_before = Dropped();
  const Bytes piece = ScanAnswer(0xE3);
  std::thread script([&] {
    if (!net.module.AwaitRequest(3000)) return;
    const sockaddr_in asker = net.module.Asker();
    net.elsewhere.SendTo(asker, kLonelyHeader);                // dropped
    net.elsewhere_other_port.SendTo(asker, ScanAnswer(0xE1));  // not from a module port
    net.other_port.SendTo(asker, ScanAnswer(0xE2));            // idem, the module's address
    net.module.SendTo(asker, ScanAnswer(0x01));                // the real reply
    net.elsewhere.SendTo(asker, Bytes(piece.begin(), piece.end() - 5));  // dropped
  });
  std::array<ModuleDescription, 4> table{};
  const int32_t count = udp::Scan(net.module.AddressText(), table.data(), 4);
  script.join();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(table[0].EthernetMac[5], 0x01);
  EXPECT_EQ(SenderOf(table[0]), AsArray(net.module.Address()));
  EXPECT_EQ(Dropped(), dropped_before + 2);
  EXPECT_TRUE(log.Entries().empty());
}

TEST(ScanWithStrangers, AFloodThatNeverStopsDoesNotHoldTheScan) {
  testlog::LogCapture log;
  Network net;
  ASSERT_TRUE(net.Ready());
  std::atomic<bool> scan_over{false};
  std::atomic<int> flooded{0};
  std::thread script([&] {
    if (!net.module.AwaitRequest(3000)) return;
    const sockaddr_in asker = net.module.Asker();
    net.module.SendTo(asker, ScanAnswer(0x01));
    // From the service port of another address, so that every datagram looks like a
    // reply; bounded in count and time in case the scan never ends.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!scan_over && std::chrono::steady_clock::now() < give_up) {
      net.elsewhere.SendTo(asker, kLonelyHeader);
      ++flooded;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::array<ModuleDescription, 4> table{};
  const auto started = std::chrono::steady_clock::now();
  const int32_t count = udp::Scan(net.module.AddressText(), table.data(), 4);
  const auto took = std::chrono::steady_clock::now() - started;
  scan_over = true;
  script.join();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(SenderOf(table[0]), AsArray(net.module.Address()));
  // The flood was still going when the scan ended; its end came from the total bound,
  // not from a pause in the flood (generous bound: it only catches a scan held on).
  EXPECT_GT(flooded.load(), 100);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(log.Entries().empty());
}

TEST(OpeningTestWithStrangers, OnlyTheModuleAskedCanAnswer) {
  testlog::LogCapture log;
  Network net;
  ASSERT_TRUE(net.Ready());
  std::thread script([&] {
    if (!net.module.AwaitRequest(3000)) return;
    const sockaddr_in asker = net.module.Asker();
    net.elsewhere.SendTo(asker, TypeAnswer(8, 0));   // a compatible type, from elsewhere
    net.other_port.SendTo(asker, TypeAnswer(8, 0));  // and from the module's address
    net.elsewhere_other_port.SendTo(asker, TypeAnswer(8, 2));
    // The module itself stays silent.
  });
  InitialTestCapture capture;
  EXPECT_FALSE(MakeInitialTYPETest(net.module.Address().data(), &capture));
  script.join();
  EXPECT_EQ(capture.Type, 0);
  EXPECT_EQ(log.Entries(), (std::vector<testlog::Entry>{
                               {net.module.AddressText(),
                                "Address IP not found on the network\t(MakeInitialTYPETest)"}}));
}

TEST(OpeningTestWithStrangers, TheModulesAnswerIsTakenAfterStrangersAndPieces) {
  testlog::LogCapture log;
  Network net;
  ASSERT_TRUE(net.Ready());
  const int64_t dropped_before = Dropped();
  std::thread script([&] {
    if (!net.module.AwaitRequest(3000)) return;
    const sockaddr_in asker = net.module.Asker();
    net.elsewhere.SendTo(asker, kLonelyHeader);
    net.elsewhere.SendTo(asker, TypeAnswer(9, 0));
    net.other_port.SendTo(asker, TypeAnswer(8, 1));
    net.module.SendTo(asker, TypeAnswer(8, 2));
  });
  InitialTestCapture capture;
  EXPECT_TRUE(MakeInitialTYPETest(net.module.Address().data(), &capture));
  script.join();
  EXPECT_EQ(capture.Type, 8);
  EXPECT_EQ(capture.Model, 2);
  EXPECT_EQ(Dropped(), dropped_before);  // strangers are skipped before the reply path
  EXPECT_TRUE(log.Entries().empty());
}

TEST(OpeningTestWithStrangers, APieceFromTheModuleIsDroppedAndCounted) {
  testlog::LogCapture log;
  Network net;
  ASSERT_TRUE(net.Ready());
  const int64_t dropped_before = Dropped();
  const Bytes answer = TypeAnswer(8, 0);
  std::thread script([&] {
    if (!net.module.AwaitRequest(3000)) return;
    // The reply cut in two datagrams: the first ends the wait and is not one packet.
    net.module.SendTo(net.module.Asker(), Bytes(answer.begin(), answer.begin() + 6));
    net.module.SendTo(net.module.Asker(), Bytes(answer.begin() + 6, answer.end()));
  });
  EXPECT_FALSE(MakeInitialTYPETest(net.module.Address().data(), nullptr));
  script.join();
  EXPECT_EQ(Dropped(), dropped_before + 1);
}

// The module answers in the order asked, so a packet that begins with another register
// answers another request (a late reply to a port used before): it is waited past.
TEST(OpeningTestWithStrangers, AnAnswerToAnotherRequestIsNotTaken) {
  testlog::LogCapture log;
  Network net;
  ASSERT_TRUE(net.Ready());
  std::thread script([&] {
    if (!net.module.AwaitRequest(3000)) return;
    const sockaddr_in asker = net.module.Asker();
    net.module.SendTo(asker, Frame(wire::kReadAnswer, {wire::VERSION, 0, 2, 0, 5}));
    net.module.SendTo(asker, TypeAnswer(8, 2));
  });
  InitialTestCapture capture;
  EXPECT_TRUE(MakeInitialTYPETest(net.module.Address().data(), &capture));
  script.join();
  EXPECT_EQ(capture.Model, 2);
  EXPECT_EQ(capture.VersionMajor, 0) << "the other request's VERSION was taken";
  EXPECT_TRUE(log.Entries().empty());
}

// Two tests at once, where the module of one also sends its answer to the other's
// socket: the silent module's test is not satisfied by it, and the live one's test does
// not wait for the silent one's.
TEST(OpeningTestWithStrangers, TestsUnderWayAtOnceTakeOnlyTheirOwnModulesAnswer) {
  testlog::LogCapture log;
  UdpPeer silent{kModulePort};
  UdpPeer live{kModulePort};
  ASSERT_TRUE(silent.Bound() && live.Bound());
  std::thread script([&] {
    if (!silent.AwaitRequest(3000)) return;
    const sockaddr_in silent_asker = silent.Asker();
    if (!live.AwaitRequest(3000)) return;
    live.SendTo(silent_asker, TypeAnswer(8, 0));
    live.SendTo(live.Asker(), TypeAnswer(8, 2));
  });
  InitialTestCapture silent_capture, live_capture;
  bool silent_passed = true;
  std::chrono::steady_clock::duration live_took{};
  std::thread silent_test(
      [&] { silent_passed = MakeInitialTYPETest(silent.Address().data(), &silent_capture); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  const bool live_passed = MakeInitialTYPETest(live.Address().data(), &live_capture);
  live_took = std::chrono::steady_clock::now() - start;
  silent_test.join();
  script.join();
  EXPECT_FALSE(silent_passed);
  EXPECT_EQ(silent_capture.Type, 0);
  EXPECT_TRUE(live_passed);
  EXPECT_EQ(live_capture.Model, 2);
  EXPECT_LT(live_took, std::chrono::milliseconds(1000)) << "waited for the silent module's test";
  EXPECT_EQ(
      log.Entries(),
      (std::vector<testlog::Entry>{
          {silent.AddressText(), "Address IP not found on the network\t(MakeInitialTYPETest)"}}));
}

}  // namespace
