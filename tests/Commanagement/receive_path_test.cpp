// The receive path without a socket: bytes of read events go straight into
// ReceivedRawData, as MainPortHook hands them over on the event thread, with exchanges
// begun on the record as the senders begin them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "engine_test_support.h"

namespace {

using engine_test::Bytes;
using engine_test::Frame;
using engine_test::Join;
using platform::WaitResult;

const InitialTestCapture kBrivex{8, 0, 2, 5, 0, 0};
// The host's handle of the connection, as the open export would have set it.
const ComID kHandle = reinterpret_cast<ComID>(uintptr_t{42});
// The worked read answer TCPTIMEOUT = 50.
const Bytes kTimeout50 = {0x00, 0x23, 0x00, 0x00, 0x00, 0x02, 0x14, 0x32, 0xEB, 0xA8};

struct HostSpy {
  std::vector<RegisterImage> seen;
  ComID id = nullptr;
  static void OnData(void* user, const RegisterImage* registers, ComID id) {
    auto* spy = static_cast<HostSpy*>(user);
    spy->seen.push_back(*registers);
    spy->id = id;
  }
};

constexpr char kModule[] = "127.0.0.9";

class ReceivePathTest : public ::testing::Test {
 protected:
  ReceivePathTest() {
    c_.Host().SetHandle(kHandle);
    c_.SetIPAddressText(kModule);
    c_.Host().SetMainPort(&HostSpy::OnData, &spy_);
  }
  CComManagement::ReadOutcome Feed(const Bytes& bytes) {
    return c_.ReceivedRawData(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // An on-demand exchange whose slot i expects frames[i] answer frames, as a sender
  // begins it with the token, and its first slot sent.
  uint64_t Outstanding(std::initializer_list<int32_t> frames) {
    EXPECT_EQ(c_.SendToken().Wait(0), WaitResult::Signaled);
    const std::vector<int32_t> counts(frames);
    c_.TakeHostTurn();
    const uint64_t id = c_.Exchange().Begin(ExchangeSender::OnDemand,
                                            static_cast<int32_t>(counts.size()), counts.data());
    SendSlot(id);
    return id;
  }
  void SendSlot(uint64_t id) {
    EXPECT_TRUE(c_.Exchange().BeginSlot(id));
    c_.Exchange().EndSlot(id, true);
  }
  // True once the exchange has ended and given the token back (which is then put back).
  bool TokenBack() {
    if (c_.SendToken().Wait(0) != WaitResult::Signaled) return false;
    c_.SendToken().GiveBack();
    return true;
  }
  const RegisterImage& Last() const { return spy_.seen.back(); }

  engine_test::LogCapture log_;
  CComManagement c_{kBrivex};
  HostSpy spy_;
};

// A slot holding a read and an I2C transaction is answered by two frames: cut at every
// byte position (and not cut at all), the exchange ends once, when the second frame is
// complete, and no read event before it calls anybody.
TEST_F(ReceivePathTest, AnswerCutAtEveryBytePositionEndsTheExchangeOnceWhenComplete) {
  const Bytes answer = Join({kTimeout50, Frame(0x08, 200, {1, 2, 3, 4})});
  for (size_t cut = 0; cut < answer.size(); ++cut) {
    SCOPED_TRACE(cut);
    spy_.seen.clear();
    const uint64_t id = Outstanding({2});
    if (cut > 0) {
      Feed(Bytes(answer.begin(), answer.begin() + static_cast<long>(cut)));
      EXPECT_TRUE(spy_.seen.empty());
      EXPECT_FALSE(c_.ReadyToSend());
      EXPECT_FALSE(TokenBack());
      EXPECT_EQ(c_.Exchange().Look(id).end, ExchangeEnd::None);
    }
    Feed(Bytes(answer.begin() + static_cast<long>(cut), answer.end()));
    ASSERT_EQ(spy_.seen.size(), 1u);
    EXPECT_TRUE(Last().TCPTIMEOUTReceived);
    EXPECT_EQ(Last().TCPTIMEOUT, 50);
    EXPECT_TRUE(Last().I2CReceived);
    EXPECT_EQ(Last().I2CLength, 4);
    EXPECT_EQ(Last().I2CAskID, 200);
    EXPECT_EQ(Bytes(Last().I2CData, Last().I2CData + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(spy_.id, kHandle);
    EXPECT_TRUE(c_.ReadyToSend());
    EXPECT_EQ(c_.Exchange().Look(id).end, ExchangeEnd::Answer);
    EXPECT_TRUE(TokenBack());
  }
  EXPECT_EQ(c_.NbChecksumError(), 0);
}

// Frames nobody awaits (late answers, unasked frames) reach the host once per complete
// frame, each with the marks of that frame alone; bytes that complete no frame call
// nobody.
TEST_F(ReceivePathTest, FramesNoExchangeAwaitsAreReportedOncePerCompleteFrame) {
  const Bytes i2c = Frame(0x08, 7, {9});
  const Bytes stream = Join({kTimeout50, i2c, kTimeout50});
  Feed(Bytes(stream.begin(), stream.begin() + 3));
  EXPECT_TRUE(spy_.seen.empty());
  Feed(Bytes(stream.begin() + 3, stream.end() - 1));
  ASSERT_EQ(spy_.seen.size(), 2u);
  EXPECT_TRUE(spy_.seen[0].TCPTIMEOUTReceived);
  EXPECT_FALSE(spy_.seen[0].I2CReceived);
  EXPECT_TRUE(spy_.seen[1].I2CReceived);
  EXPECT_FALSE(spy_.seen[1].TCPTIMEOUTReceived);
  Feed(Bytes(stream.end() - 1, stream.end()));
  ASSERT_EQ(spy_.seen.size(), 3u);
  EXPECT_TRUE(Last().TCPTIMEOUTReceived && !Last().I2CReceived);
  // None of them touches the token or the host's right to send.
  EXPECT_TRUE(c_.ReadyToSend());
  EXPECT_TRUE(TokenBack());
}

// An answer merged with the frame behind it: the exchange ends at its own last frame and
// the frame behind it is reported on its own.
TEST_F(ReceivePathTest, AFrameBehindTheAnswerIsReportedSeparately) {
  Outstanding({1});
  Feed(Join({Frame(0x23, 0, {24, 3}), kTimeout50}));
  ASSERT_EQ(spy_.seen.size(), 2u);
  EXPECT_TRUE(spy_.seen[0].I2CSPDReceived);
  EXPECT_FALSE(spy_.seen[0].TCPTIMEOUTReceived);
  EXPECT_TRUE(spy_.seen[1].TCPTIMEOUTReceived);
  EXPECT_FALSE(spy_.seen[1].I2CSPDReceived);
  EXPECT_TRUE(TokenBack());
}

// An exchange given up (here closed) leaves no half frame behind: what comes next is cut
// from a frame boundary.
TEST_F(ReceivePathTest, AGivenUpExchangeDropsItsHalfReceivedFrame) {
  Outstanding({1});
  Feed(Bytes(kTimeout50.begin(), kTimeout50.begin() + 5));
  c_.Exchange().Close(nullptr);
  EXPECT_TRUE(TokenBack());
  Feed(Frame(0x23, 0, {24, 3}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_TRUE(Last().I2CSPDReceived);
  EXPECT_EQ(c_.NbChecksumError(), 0);
}

// A damaged answer is an answer: it ends its exchange at once, with every mark clear,
// and the error is counted and logged under the module's address.
TEST_F(ReceivePathTest, ADamagedAnswerEndsItsExchangeAtOnceWithTheMarksClear) {
  Bytes damaged = kTimeout50;
  damaged.back() = 0xA9;
  Outstanding({2});
  Feed(Frame(0x23, 0, {24, 3}));  // the first of two frames: good
  EXPECT_TRUE(spy_.seen.empty());
  Feed(damaged);
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_FALSE(Last().I2CSPDReceived);
  EXPECT_FALSE(Last().TCPTIMEOUTReceived);
  EXPECT_TRUE(c_.ReadyToSend());
  EXPECT_TRUE(TokenBack());
  EXPECT_EQ(c_.NbChecksumError(), 1);
  EXPECT_EQ(LastErrorText(), "ChecksumError occurs. Nb of ChecksumError = 1\t(ReceivedRawData)");
  EXPECT_NE(log_.Text().find(std::string(kModule) + "      \tChecksumError occurs."),
            std::string::npos);

  // Reassembly goes on with the next byte, and the next exchange is decoded. A damaged
  // frame that no exchange awaits calls nobody.
  Outstanding({1});
  Feed(Join({kTimeout50, damaged}));
  ASSERT_EQ(spy_.seen.size(), 2u);
  EXPECT_TRUE(Last().TCPTIMEOUTReceived);
  EXPECT_EQ(log_.Count("ChecksumError occurs. Nb of ChecksumError = 2\t(ReceivedRawData)"), 1);
}

// A damaged first frame of a two-frame slot ends the exchange at once, but the slot's
// second frame is still owed: whenever it comes it is dropped as late, never taken for
// the answer of the next exchange, which may not begin until then.
TEST_F(ReceivePathTest, TheRestOfADamagedSlotIsDroppedAsLateAndHoldsBackTheNextExchange) {
  Bytes damaged = kTimeout50;
  damaged.back() ^= 0xFF;
  Outstanding({2});
  Feed(damaged);
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_FALSE(Last().TCPTIMEOUTReceived);
  EXPECT_TRUE(c_.ReadyToSend());
  EXPECT_TRUE(TokenBack());
  EXPECT_EQ(c_.Exchange().OwedFrames(), 1);
  int recheck_ms = 0;
  EXPECT_EQ(c_.Exchange().Resynchronise(0, &recheck_ms), CExchange::Sync::Waiting);
  EXPECT_GT(recheck_ms, 0);

  const Bytes second = Frame(0x08, 7, {1, 2});  // the slot's I2C answer, in two pieces
  Feed(Bytes(second.begin(), second.begin() + 3));
  Feed(Bytes(second.begin() + 3, second.end()));
  EXPECT_EQ(spy_.seen.size(), 1u);
  EXPECT_EQ(c_.Exchange().OwedFrames(), 0);
  EXPECT_EQ(c_.Exchange().Resynchronise(0, nullptr), CExchange::Sync::InStep);
  EXPECT_EQ(log_.Count("Late answer dropped: its request was given up\t(ReceivedRawData)"), 1);

  Outstanding({1});
  Feed(Frame(0x23, 0, {24, 3}));
  ASSERT_EQ(spy_.seen.size(), 2u);
  EXPECT_TRUE(Last().I2CSPDReceived);
  EXPECT_FALSE(Last().I2CReceived);
}

// A module that answers more than was asked (a register this library does not know,
// after the asked ones) is not broken: each answer is delivered with what was decoded
// before the unknown item, the connection stays, and the entries are summed up. An item
// cut short by the frame's end is damage, and 16 in a row drop the peer.
TEST_F(ReceivePathTest, UnknownRegistersAreDeliveredAndOnlyDamageDropsThePeer) {
  const Bytes unknown = Frame(0x23, 0, {20, 50, 9, 18, 1, 2, 3, 4});
  const std::string text = "Register address of received data unknown\t(ReceivedDataAnalyse)";
  for (int k = 0; k < 40; ++k) {
    ASSERT_EQ(Feed(unknown), CComManagement::ReadOutcome::Kept) << "answer " << k;
  }
  ASSERT_EQ(spy_.seen.size(), 40u);
  for (const RegisterImage& r : spy_.seen) EXPECT_TRUE(r.TCPTIMEOUTReceived);
  EXPECT_EQ(LastErrorText(), text);  // also when its entry is only counted
  EXPECT_EQ(log_.Count(text), CRepeatedFault::kOneByOne);
  EXPECT_EQ(log_.CountStartingWith("Register address of received data unknown. "), 1);
  EXPECT_NE(log_.Text().find(std::string(kModule) + "      \tRegister address"), std::string::npos);
  EXPECT_EQ(log_.CountStartingWith("Connection dropped"), 0);

  const Bytes cut_short = Frame(0x23, 0, {20, 50, 18, 1, 2});
  CComManagement::ReadOutcome outcome = CComManagement::ReadOutcome::Kept;
  int fed = 0;
  for (; fed < 20 && outcome == CComManagement::ReadOutcome::Kept; ++fed) outcome = Feed(cut_short);
  EXPECT_EQ(outcome, CComManagement::ReadOutcome::Drop);
  EXPECT_EQ(fed, 16);
}

// A peer whose frames keep failing is dropped after 16 in a row; a good frame in between
// starts the count again. Past the first 10 entries, checksum errors are summed up in at
// most one entry a second.
TEST_F(ReceivePathTest, ABrokenPeerIsDroppedAndItsErrorsAreRateLimited) {
  Bytes damaged = kTimeout50;
  damaged.back() ^= 0xFF;
  Bytes stream;
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < 15; ++k) stream.insert(stream.end(), damaged.begin(), damaged.end());
    stream.insert(stream.end(), kTimeout50.begin(), kTimeout50.end());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Feed(stream), CComManagement::ReadOutcome::Kept);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(c_.NbChecksumError(), 300);
  EXPECT_EQ(spy_.seen.size(), 20u);
  EXPECT_EQ(log_.CountStartingWith("ChecksumError occurs. Nb of ChecksumError = "), 10);
  // The 11th opens the first summary at once; the next can come only a second later.
  EXPECT_EQ(log_.Count("ChecksumError occurs. 1 further checksum errors since the last entry. "
                       "Nb of ChecksumError = 11\t(ReceivedRawData)"),
            1);
  EXPECT_LE(log_.CountStartingWith("ChecksumError occurs."), 11 + seconds);

  Outstanding({1});
  for (int k = 0; k < 15; ++k) EXPECT_EQ(Feed(damaged), CComManagement::ReadOutcome::Kept);
  EXPECT_EQ(Feed(damaged), CComManagement::ReadOutcome::Drop);
  EXPECT_EQ(log_.Count("Connection dropped: 16 damaged frames in a row. Nb of ChecksumError = "
                       "316\t(ReceivedRawData)"),
            1);
  EXPECT_TRUE(c_.ReadyToSend());
  EXPECT_TRUE(TokenBack());
}

TEST_F(ReceivePathTest, DecodingStopsAtAnUnknownAddressOrAnItemPastTheFrameEnd) {
  struct Case {
    Bytes payload;
    const char* message;
  };
  const Case cases[] = {
      {{20, 50, 2, 18, 1, 2, 3, 4},
       "Register address of received data unknown\t(ReceivedDataAnalyse)"},
      {{20, 50, 9, 18, 1, 2, 3, 4},
       "Register address of received data unknown\t(ReceivedDataAnalyse)"},
      {{20, 50, 18, 1, 2},
       "Register item runs past the end of the received frame\t(ReceivedDataAnalyse)"},
      {{20, 50, 48, 0, 1},
       "Register item runs past the end of the received frame\t(ReceivedDataAnalyse)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    Feed(Frame(0x23, 0, test.payload));
    EXPECT_EQ(LastErrorText(), test.message);
    EXPECT_TRUE(Last().TCPTIMEOUTReceived);  // the item before it stays
    EXPECT_FALSE(Last().IPADDRESSReceived);
    EXPECT_FALSE(Last().INPUTVOLTAGEVALUEReceived[0]);
  }
  EXPECT_EQ(c_.NbChecksumError(), 0);
}

TEST_F(ReceivePathTest, EmptyAnswerPassesTheChecksumAndDecodesNothing) {
  WriteErrorLog("marker", "0");
  Feed(Frame(0x23, 0, {}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_EQ(c_.NbChecksumError(), 0);
  EXPECT_EQ(LastErrorText(), "marker");
  EXPECT_FALSE(Last().TYPEReceived);
}

// A header longer than any answer cannot be trusted: what is buffered is dropped, counted
// and logged once, and assembly starts again with the next read event.
TEST_F(ReceivePathTest, AnImpossibleLengthResynchronisesAtTheNextReadEvent) {
  struct Case {
    const char* name;
    Bytes bytes;  // one read event
    bool resynchronised;
  };
  const Case cases[] = {
      {"I2C answer of 180 bytes fits", Frame(0x08, 1, Bytes(180, 0x5A)), false},
      {"I2C answer of 181 bytes", Frame(0x08, 1, Bytes(181, 0x5A)), true},
      {"read answer of 712 bytes", Frame(0x23, 0, Bytes(712, 20)), true},
      {"header alone with a huge length", {0x00, 0x44, 0x00, 0x00, 0xFF, 0xFF}, true},
      {"header with a huge length, then garbage",
       {0x12, 0x34, 0x00, 0x00, 0x13, 0x88, 7, 7, 7},
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    spy_.seen.clear();
    const int32_t before = c_.NbResynchronisations();
    const int logged = log_.CountStartingWith("Received frame too long, dropped.");
    // The good frame behind it in the same read event is dropped with it.
    Feed(Join({test.bytes, kTimeout50}));
    EXPECT_EQ(c_.NbResynchronisations() - before, test.resynchronised ? 1 : 0);
    EXPECT_EQ(log_.CountStartingWith("Received frame too long, dropped.") - logged,
              test.resynchronised ? 1 : 0);
    EXPECT_EQ(spy_.seen.size(), test.resynchronised ? 0u : 2u);
    Feed(Frame(0x23, 0, {24, 3}));
    ASSERT_FALSE(spy_.seen.empty());
    EXPECT_TRUE(Last().I2CSPDReceived);
    EXPECT_EQ(Last().I2CSPD, 3);
  }
  EXPECT_EQ(c_.NbChecksumError(), 0);
  EXPECT_EQ(c_.Registers().I2CLength, 180);
}

TEST_F(ReceivePathTest, EveryRegisterIsDecodedIntoItsField) {
  const Bytes payload = {
      0,   0x00, 0x08, 0x00, 0x02,              // TYPE 8, model 2
      1,   0x01, 0x00, 0x02, 0x03,              // VERSION 2.3, bytes 1 0
      7,   0x00, 0x01, 0x80, 0x00,              // VOLTAGE 1.5
      8,   0x80, 0x00, 0x00, 0x01,              // WARNINGS 31 and 0
      11,  0x00, 0x00, 0x01, 0x00,              // NBPOWERUP 256
      12,  0xFF, 0xFF, 0xFF, 0xFE,              // TIMEINSERVICE -2
      16,  0x00, 0x00, 0x00, 0x02,              // COMOPTIONS 1
      17,  0x00, 0x11, 0x22, 0x33, 0x44, 0x55,  // ETHERNETMAC
      18,  192,  168,  16,   101,               // IPADDRESS
      19,  255,  255,  255,  0,                 // SUBNETMASK
      20,  50,                                  // TCPTIMEOUT
      21,  'm',  'o',  'd',  'u',  'l',  'e',  '-', 'n', 'a',
      'm', 'e',  '-',  '0',  '0',  '0',  '1',  22,  3,  // RS232CONFIG
      24,  2,                                           // I2CSPD
      26,  5,                                           // TCPCONNECTIONSOPENED
      32,  0xFF, 0xFF, 0x80, 0x00,                      // ANALOGINPUTSTHRESHOLD -0.5
      33,  0x02, 0x01,                                  // OUTPUTS 9 and 0
      35,  0x80, 0x00,                                  // INPUTS 15
      63,  0x00, 0x0C, 0x00, 0x00,                      // INPUTVOLTAGEVALUE 15: 12.0
  };
  Feed(Frame(0x23, 0, payload));
  const RegisterImage& r = Last();
  EXPECT_TRUE(r.TYPEReceived && r.VERSIONReceived && r.VOLTAGEReceived && r.WARNINGSReceived &&
              r.NBPOWERUPReceived && r.TIMEINSERVICEReceived && r.COMOPTIONSReceived &&
              r.ETHERNETMACReceived && r.IPADDRESSReceived && r.SUBNETMASKReceived &&
              r.TCPTIMEOUTReceived && r.MODULENAMEReceived && r.RS232CONFIGReceived &&
              r.I2CSPDReceived && r.TCPCONNECTIONSOPENEDReceived &&
              r.ANALOGINPUTSTHRESHOLDReceived && r.OUTPUTSReceived && r.INPUTSReceived &&
              r.INPUTVOLTAGEVALUEReceived[15]);
  EXPECT_FALSE(r.INPUTVOLTAGEVALUEReceived[0]);
  EXPECT_EQ(r.Type, 8);
  EXPECT_EQ(r.Model, 2);
  EXPECT_EQ((std::vector<int32_t>{r.VersionMajor, r.VersionMinor, r.VersionByte0, r.VersionByte1}),
            (std::vector<int32_t>{2, 3, 1, 0}));
  EXPECT_FLOAT_EQ(r.VOLTAGE, 1.5f);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(r.WARNINGS[k], (k == 0 || k == 31) ? 1 : 0) << k;
  for (int k = 0; k < 32; ++k) EXPECT_EQ(r.COMOPTIONS[k], k == 1 ? 1 : 0) << k;
  EXPECT_EQ(r.NBPOWERUP, 256);
  EXPECT_EQ(r.TIMEINSERVICE, -2);
  EXPECT_EQ(std::vector<int32_t>(r.ETHERNETMAC, r.ETHERNETMAC + 6),
            (std::vector<int32_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(std::vector<int32_t>(r.IPADDRESS, r.IPADDRESS + 4),
            (std::vector<int32_t>{192, 168, 16, 101}));
  EXPECT_EQ(std::vector<int32_t>(r.SUBNETMASK, r.SUBNETMASK + 4),
            (std::vector<int32_t>{255, 255, 255, 0}));
  EXPECT_EQ(r.TCPTIMEOUT, 50);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.MODULENAME), 16), "module-name-0001");
  EXPECT_EQ(r.RS232CONFIG, 3);
  EXPECT_EQ(r.I2CSPD, 2);
  EXPECT_EQ(r.TCPCONNECTIONSOPENED, 5);
  EXPECT_FLOAT_EQ(r.ANALOGINPUTSTHRESHOLD, -0.5f);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(r.OUTPUTS[k], (k == 0 || k == 9) ? 1 : 0) << k;
  for (int k = 0; k < 16; ++k) EXPECT_EQ(r.INPUTS[k], k == 15 ? 1 : 0) << k;
  EXPECT_FLOAT_EQ(r.INPUTVOLTAGEVALUE[15], 12.0f);
}

// The answer to slot 0 only wakes the sender; the answer to the last slot calls the host
// once, with the marks of both answers, and then acknowledges.
TEST_F(ReceivePathTest, TwoSlotExchangeCallsTheHostOnceWithBothAnswers) {
  const uint64_t id = Outstanding({1, 1});
  Feed(kTimeout50);
  EXPECT_TRUE(spy_.seen.empty());
  EXPECT_FALSE(c_.ReadyToSend());
  EXPECT_EQ(c_.Exchange().Look(id).answered_slots, 1);
  EXPECT_EQ(c_.Exchange().Look(id).end, ExchangeEnd::None);
  // A frame between the answer and the next slot's send is nobody's answer.
  Feed(Frame(0x23, 0, {33, 0, 1}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_TRUE(Last().OUTPUTSReceived && !Last().TCPTIMEOUTReceived);
  spy_.seen.clear();

  SendSlot(id);
  Feed(Frame(0x23, 0, {24, 3}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_TRUE(Last().TCPTIMEOUTReceived);
  EXPECT_TRUE(Last().I2CSPDReceived);
  EXPECT_FALSE(Last().OUTPUTSReceived);
  EXPECT_TRUE(c_.ReadyToSend());
  EXPECT_EQ(c_.Exchange().Look(id).end, ExchangeEnd::Answer);
  EXPECT_EQ(c_.Exchange().Look(id).answered_slots, 2);
  EXPECT_TRUE(TokenBack());
}

TEST_F(ReceivePathTest, TheHostSeesTheMarksOfTheBuildThatItsAnswerBelongsTo) {
  engine_test::AskWrite(c_, wire::RESETCPU);
  ASSERT_TRUE(c_.FillPacketToSend());
  EXPECT_EQ(c_.FramesInSlot(0), 1);
  const uint64_t id = c_.BeginExchange(ExchangeSender::OnDemand);
  ASSERT_NE(id, 0u);
  SendSlot(id);
  Feed(Frame(0x22, 0, {}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_TRUE(Last().RESETCPUSent);
}

TEST_F(ReceivePathTest, EventHookWithoutSenderIsLoggedAndNotForwarded) {
  int host_calls = 0;
  c_.Host().SetComEvent([](void* user, int32_t, ComID) { ++*static_cast<int*>(user); },
                        &host_calls);
  CComManagement::Com_Event(&c_, 1, nullptr);
  EXPECT_EQ(host_calls, 0);
  EXPECT_EQ(log_.Count("Pointer on ethernet communication not valid. ComID = NULL\t(Com_Event)"),
            1);
}

// A host may close the connection from inside its data callback; the hook must not
// touch the object afterwards (the address sanitizer build checks this).
TEST(ReceivePathClose, HostClosingInsideItsCallbackEndsTheHookCleanly) {
  struct Host {
    int calls = 0;
    static void OnData(void* user, const RegisterImage*, ComID id) {
      ++static_cast<Host*>(user)->calls;
      delete static_cast<CComManagement*>(id);
    }
  } host;
  auto* c = new CComManagement(kBrivex);
  c->Host().SetHandle(c);  // no registry here: the host reaches the engine through its handle
  c->Host().SetMainPort(&Host::OnData, &host);
  // Two frames: the host's close inside the first call ends the read event there.
  const Bytes two = Join({kTimeout50, kTimeout50});
  EXPECT_EQ(c->ReceivedRawData(two.data(), static_cast<int32_t>(two.size())),
            CComManagement::ReadOutcome::Destroyed);
  EXPECT_EQ(host.calls, 1);
}

// The host closes inside its callback while another thread still holds the connection
// and lets it go there: the destructor on that thread waits for the hook to finish.
TEST(ReceivePathClose, DestructionElsewhereWaitsForTheRunningCallback) {
  struct Host {
    std::thread deleter;
    std::atomic<bool> deleted{false};
    bool deleted_during_callback = true;
    static void OnData(void* user, const RegisterImage*, ComID id) {
      auto* host = static_cast<Host*>(user);
      auto* engine = static_cast<CComManagement*>(id);
      host->deleter = std::thread([host, engine] {
        delete engine;
        host->deleted = true;
      });
      // The deleter has every chance to finish meanwhile; it must not.
      host->deleted_during_callback = engine_test::WaitUntil(
          [host] { return host->deleted.load(); }, std::chrono::milliseconds(100));
    }
  } host;
  auto* c = new CComManagement(kBrivex);
  c->Host().SetHandle(c);  // no registry here: the host reaches the engine through its handle
  c->Host().SetMainPort(&Host::OnData, &host);
  // On the loop thread, as the transport's hook runs: the destructor's own turn on the
  // loop then comes after the whole read event, which may touch the engine to its end.
  CComManagement* engine = c;
  platform::EventLoop& loop = c->Loop();
  loop.RunSync([engine] {
    engine->ReceivedRawData(kTimeout50.data(), static_cast<int32_t>(kTimeout50.size()));
  });
  host.deleter.join();
  EXPECT_FALSE(host.deleted_during_callback);
  EXPECT_TRUE(host.deleted);
}

}  // namespace
