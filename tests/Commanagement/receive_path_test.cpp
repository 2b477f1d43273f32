// The receive path without a socket: bytes of read events go straight into MainPortData,
// as MainPortHook hands them over on the event thread.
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

class ReceivePathTest : public ::testing::Test {
 protected:
  ReceivePathTest() {
    c_.Handle = kHandle;
    c_.MainPortCallback = &HostSpy::OnData;
    c_.MainPortUserData = &spy_;
    c_.NbPacketToSend = 1;  // a one-slot exchange is outstanding
    c_.NbPacketSent = 1;
  }
  void Feed(const Bytes& bytes) {
    c_.MainPortData(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  const RegisterImage& Last() const { return spy_.seen.back(); }

  engine_test::LogCapture log_;
  CComManagement c_{kBrivex};
  HostSpy spy_;
};

TEST_F(ReceivePathTest, ReplySplitOverTwoReadsIsDecodedWhenComplete) {
  c_.ReadyToSend = false;
  Feed(Bytes(kTimeout50.begin(), kTimeout50.begin() + 4));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_FALSE(Last().TCPTIMEOUTReceived);
  EXPECT_TRUE(c_.ReadyToSend);
  Feed(Bytes(kTimeout50.begin() + 4, kTimeout50.end()));
  ASSERT_EQ(spy_.seen.size(), 2u);
  EXPECT_TRUE(Last().TCPTIMEOUTReceived);
  EXPECT_EQ(Last().TCPTIMEOUT, 50);
  EXPECT_EQ(spy_.id, kHandle);
}

TEST_F(ReceivePathTest, TwoFramesInOneReadAreBothDecodedBeforeTheOneCall) {
  Feed(Join({kTimeout50, Frame(0x08, 200, {1, 2, 3, 4})}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_TRUE(Last().TCPTIMEOUTReceived);
  EXPECT_TRUE(Last().I2CReceived);
  EXPECT_EQ(Last().I2CLength, 4);
  EXPECT_EQ(Last().I2CAskID, 200);
  EXPECT_EQ(Bytes(Last().I2CData, Last().I2CData + 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(ReceivePathTest, ChecksumErrorsAreCountedLoggedAndDropped) {
  Bytes damaged = kTimeout50;
  damaged.back() = 0xA9;
  Feed(damaged);
  EXPECT_EQ(c_.NbChecksumError, 1);
  EXPECT_EQ(LastErrorText(), "ChecksumError occurs. Nb of ChecksumError = 1\t(ReceivedRawData)");
  EXPECT_FALSE(Last().TCPTIMEOUTReceived);
  // Reassembly goes on with the next byte; the count lives as long as the connection.
  Feed(Join({damaged, kTimeout50}));
  EXPECT_EQ(log_.Count("ChecksumError occurs. Nb of ChecksumError = 2\t(ReceivedRawData)"), 1);
  EXPECT_TRUE(Last().TCPTIMEOUTReceived);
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
  EXPECT_EQ(c_.NbChecksumError, 0);
}

TEST_F(ReceivePathTest, EmptyAnswerPassesTheChecksumAndDecodesNothing) {
  WriteErrorLog("marker", "0");
  Feed(Frame(0x23, 0, {}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_EQ(c_.NbChecksumError, 0);
  EXPECT_EQ(LastErrorText(), "marker");
  EXPECT_FALSE(Last().TYPEReceived);
}

// Frames that no buffer holds are skipped whole and counted; the next frame is decoded.
TEST_F(ReceivePathTest, OversizedFramesAreDroppedAndReassemblyGoesOn) {
  Bytes voltages;  // 142 INPUTVOLTAGEVALUE items and TCPTIMEOUT: a 712-byte answer
  for (int i = 0; i < 142; ++i) voltages.insert(voltages.end(), {48, 0, 1, 0, 0});
  voltages.insert(voltages.end(), {20, 50});
  struct Case {
    const char* name;
    Bytes frame;
    bool dropped;
  };
  const Case cases[] = {
      {"read answer of 712 bytes fits", Frame(0x23, 0, voltages), false},
      {"read answer of 713 bytes", Frame(0x23, 0, Join({voltages, {0}})), true},
      {"I2C answer of 180 bytes fits", Frame(0x08, 1, Bytes(180, 0x5A)), false},
      {"I2C answer of 181 bytes", Frame(0x08, 1, Bytes(181, 0x5A)), true},
      {"scan answer of 127 bytes fits", Frame(0x06, 0, Bytes(127, 0x11)), false},
      {"scan answer of 128 bytes", Frame(0x06, 0, Bytes(128, 0x11)), true},
      {"unknown code with a huge length", Frame(0x44, 0, Bytes(5000, 0)), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int32_t before = c_.NbOversizedFrames;
    const Bytes stream = Join({test.frame, Frame(0x23, 0, {24, 3})});
    // Fed in uneven pieces, so that the skip spans read events.
    for (size_t at = 0; at < stream.size(); at += 333) {
      Feed(Bytes(stream.begin() + static_cast<long>(at),
                 stream.begin() + static_cast<long>(std::min(stream.size(), at + 333))));
    }
    EXPECT_EQ(c_.NbOversizedFrames - before, test.dropped ? 1 : 0);
    EXPECT_TRUE(Last().I2CSPDReceived);
    EXPECT_EQ(Last().I2CSPD, 3);
  }
  EXPECT_EQ(c_.NbChecksumError, 0);
  EXPECT_EQ(c_.Registers.I2CLength, 180);
  EXPECT_EQ(c_.Registers.ScanLength, 127);
  EXPECT_FLOAT_EQ(c_.Registers.INPUTVOLTAGEVALUE[0], 1.0f);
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
  c_.NbPacketToSend = 2;
  c_.NbPacketSent = 1;
  c_.ReadyToSend = false;
  Feed(kTimeout50);
  EXPECT_TRUE(spy_.seen.empty());
  EXPECT_FALSE(c_.ReadyToSend);
  EXPECT_EQ(c_.HevMultiplePacket.Wait(0), platform::WaitResult::Signaled);
  EXPECT_EQ(c_.HevAck.Wait(0), platform::WaitResult::Timeout);

  c_.NbPacketSent = 2;
  Feed(Frame(0x23, 0, {24, 3}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_TRUE(Last().TCPTIMEOUTReceived);
  EXPECT_TRUE(Last().I2CSPDReceived);
  EXPECT_TRUE(c_.ReadyToSend);
  EXPECT_EQ(c_.HevAck.Wait(0), platform::WaitResult::Signaled);
  EXPECT_EQ(c_.HevMultiplePacket.Wait(0), platform::WaitResult::Timeout);
}

TEST_F(ReceivePathTest, TheHostSeesTheMarksOfTheBuildThatItsAnswerBelongsTo) {
  c_.AskWrite = c_.WriteMarks[wire::RESETCPU] = true;
  ASSERT_TRUE(c_.FillPacketToSend());
  c_.NbPacketSent = 1;
  Feed(Frame(0x22, 0, {}));
  ASSERT_EQ(spy_.seen.size(), 1u);
  EXPECT_TRUE(Last().RESETCPUSent);
}

TEST_F(ReceivePathTest, EventHookWithoutSenderIsLoggedAndNotForwarded) {
  int host_calls = 0;
  c_.ComEventCallback = [](void* user, int32_t, ComID) { ++*static_cast<int*>(user); };
  c_.ComEventUserData = &host_calls;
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
  c->Handle = c;  // no registry here: the host reaches the engine through its handle
  c->MainPortCallback = &Host::OnData;
  c->MainPortUserData = &host;
  c->NbPacketToSend = 1;
  c->NbPacketSent = 1;
  c->MainPortData(kTimeout50.data(), static_cast<int32_t>(kTimeout50.size()));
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
  c->Handle = c;  // no registry here: the host reaches the engine through its handle
  c->MainPortCallback = &Host::OnData;
  c->MainPortUserData = &host;
  c->NbPacketToSend = 1;
  c->NbPacketSent = 1;
  c->MainPortData(kTimeout50.data(), static_cast<int32_t>(kTimeout50.size()));
  host.deleter.join();
  EXPECT_FALSE(host.deleted_during_callback);
  EXPECT_TRUE(host.deleted);
}

}  // namespace
