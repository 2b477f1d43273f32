// The opening test against stand-in modules on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Globalfunctions/log_capture.h"
#include "Globalfunctions/loopback_module.h"
#include "Globalfunctions/udp_services.h"

namespace {

using testnet::Bytes;
using testnet::LoopbackModule;
using testnet::TypeAnswer;
using Clock = std::chrono::steady_clock;

// Drives MakeInitialTYPETest against LoopbackModule instances that answer with scripted frames,
// and checks the verdict, the filled capture, the requests sent and the log entries. The cases
// cover supported and unsupported types, unusable replies, silence, a null address and two tests
// running at once. Expected log texts are compared exactly, except the checksum entry, which is
// matched by its beginning.
constexpr char kNotFound[] = "Address IP not found on the network\t(MakeInitialTYPETest)";
constexpr char kNotCompatible[] =
    "This module is not compatible with this DLL\t(MakeInitialTYPETest)";

// Flipping one bit of the last byte leaves the data as it was but makes the checksum at the end of
// the frame wrong.
Bytes BadChecksum(Bytes frame) {
  frame.back() ^= 0x40;
  return frame;
}

TEST(MakeInitialTYPETest, AcceptsOnlyTheSupportedTypes) {
  const struct {
    const char* what;
    std::vector<Bytes> replies;
    bool accepted;
    int32_t type, model;
    // A nullptr holds the place of a checksum entry, whose text ends in a count and so is compared
    // only by its prefix.
    std::vector<const char*> log;  // texts after any checksum entry
  } cases[] = {
      {"Brivex", {TypeAnswer(8, 0)}, true, 8, 0, {}},
      {"Brivex 2", {TypeAnswer(8, 2)}, true, 8, 2, {}},
      {"model 1", {TypeAnswer(8, 1)}, false, 8, 1, {kNotCompatible}},
      {"type 0 model 2", {TypeAnswer(0, 2)}, false, 0, 2, {kNotCompatible}},
      // Not the answer to this request (a late one to another): waited past, not taken.
      {"reply without TYPE",
       {testnet::Frame(wire::kReadAnswer, {wire::ETHERNETMAC, 1, 2, 3, 4, 5, 6})},
       false,
       0,
       0,
       {kNotFound}},
      {"bad checksum", {BadChecksum(TypeAnswer(8, 0))}, false, 0, 0, {nullptr, kNotFound}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testlog::LogCapture log;
    LoopbackModule module(c.replies);
    ASSERT_TRUE(module.Listening());
    // Starting from 9 shows that the call itself writes the zeros expected after a refusal; an
    // untouched field would still read 9.
    InitialTestCapture capture{9, 9, 9, 9, 9, 9};
    EXPECT_EQ(MakeInitialTYPETest(module.Address(), &capture), c.accepted);
    EXPECT_EQ(capture.Type, c.type);
    EXPECT_EQ(capture.Model, c.model);
    EXPECT_EQ(capture.VersionMajor, 0);
    // Asked again while no answer is taken; every request is the same datagram.
    const std::vector<Bytes> requests = module.Requests();
    // The number of requests depends on timing, so only their presence and content are checked.
    ASSERT_FALSE(requests.empty());
    // The closing 0xFF, 0xDD is the ones' complement of 0x0022, the sum of 0x21 and 0x01 before
    // it.
    for (const Bytes& request : requests)
      EXPECT_EQ(request, (Bytes{0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xDD}));
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), c.log.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].address, module.AddressText());
      if (c.log[i] != nullptr) {
        EXPECT_EQ(entries[i].text, c.log[i]);
      } else {
        // rfind with position 0 can match only at the start, so it acts as a prefix test without
        // searching the rest of the text.
        EXPECT_EQ(entries[i].text.rfind("ChecksumError occurs. Nb of ChecksumError = ", 0), 0u);
      }
    }
  }
}

TEST(MakeInitialTYPETest, CaptureTakesAVersionCarriedInTheReply) {
  // The version bytes 0, 2, 0, 5 follow the type in the same frame and must come out as major 2
  // and minor 5.
  LoopbackModule module(
      {testnet::Frame(wire::kReadAnswer, {wire::TYPE, 0, 8, 0, 0, wire::VERSION, 0, 2, 0, 5})});
  ASSERT_TRUE(module.Listening());
  InitialTestCapture capture;
  ASSERT_TRUE(MakeInitialTYPETest(module.Address(), &capture));
  EXPECT_EQ(capture.VersionMajor, 2);
  EXPECT_EQ(capture.VersionMinor, 5);
  EXPECT_EQ(capture.VersionByte0, 0);
  EXPECT_EQ(capture.VersionByte1, 0);
}

TEST(MakeInitialTYPETest, SilenceIsRefusedAfterTheFullWait) {
  testlog::LogCapture log;
  LoopbackModule module({});  // receives, never answers
  ASSERT_TRUE(module.Listening());
  const auto start = Clock::now();
  // A null capture is allowed: the caller then gets only the verdict.
  EXPECT_FALSE(MakeInitialTYPETest(module.Address(), nullptr));
  const auto waited = Clock::now() - start;
  // The lower bound sits just under two seconds and proves that the call did not give up early;
  // the wide upper bound leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  EXPECT_EQ(log.Entries(), (std::vector<testlog::Entry>{{module.AddressText(), kNotFound}}));
}

TEST(MakeInitialTYPETest, NullAddressIsRefusedSilently) {
  testlog::LogCapture log;
  EXPECT_FALSE(MakeInitialTYPETest(nullptr, nullptr));
  EXPECT_TRUE(log.Entries().empty());
}

// Two hosts testing two modules at once: each result and capture must be its own
// module's, never filled from the other test's reply.
TEST(MakeInitialTYPETest, ConcurrentTestsDoNotMixReplies) {
  LoopbackModule brivex({TypeAnswer(8, 0)});
  LoopbackModule other({TypeAnswer(8, 1)});
  ASSERT_TRUE(brivex.Listening() && other.Listening());
  // Created before the threads start, because it redirects the log for the whole process and the
  // refused module writes an entry in each round.
  testlog::LogCapture log;
  for (int round = 0; round < 20; ++round) {
    InitialTestCapture a, b;
    // Each flag starts at the opposite of its expected result, so a thread that never stored its
    // verdict would fail the round.
    bool ok_a = false, ok_b = true;
    std::thread first([&] { ok_a = MakeInitialTYPETest(brivex.Address(), &a); });
    std::thread second([&] { ok_b = MakeInitialTYPETest(other.Address(), &b); });
    first.join();
    second.join();
    ASSERT_TRUE(ok_a) << round;
    ASSERT_FALSE(ok_b) << round;
    // The two modules differ only in model, 0 against 1, so a swapped reply would show here.
    ASSERT_EQ(a.Model, 0) << round;
    ASSERT_EQ(b.Model, 1) << round;
  }
}

}  // namespace
