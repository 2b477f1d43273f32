// The request builders, byte for byte: what each set of marks puts in which slot.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "engine_test_support.h"

namespace {

using engine_test::AskAllReads;
using engine_test::AskWrite;
using engine_test::Bytes;
using engine_test::Frame;
using engine_test::Join;

// Puts request marks into a CComManagement, runs one of its two builders and compares the
// resulting slots with exact bytes. FillPacketToSend works from the on-demand marks and uses them
// up, while FillPacketToSendContinuous works from the repetitive set and leaves it in place. What
// a build sent is not visible in Registers until ApplyPendingMarks is called, so the order is
// mark, build, apply. A slot can hold several frames, and the tests fix both their order and where
// a new slot starts.
const InitialTestCapture kBrivex{8, 0, 2, 5, 0, 0};

// The registers that can be read, in ascending address order; 2 to 6 are absent because they are
// commands. That makes 18 + 16 = 34 addresses, and with 6 header and 2 checksum bytes a 42-byte
// frame.
Bytes AllReadAddresses() {
  Bytes addresses = {0, 1, 7, 8, 11, 12, 16, 17, 18, 19, 20, 21, 22, 24, 26, 32, 33, 35};
  for (uint8_t k = 0; k < 16; ++k) addresses.push_back(static_cast<uint8_t>(48 + k));
  return addresses;
}

// One flag in each byte, so that swapped bytes would show: the flags travel high byte first, flag
// 9 giving 0x02 and flag 0 giving 0x01.
void AskOutputs0And9(CComManagement& c) {
  RegisterImage values{};
  values.OUTPUTS[0] = 1;
  values.OUTPUTS[9] = 1;
  AskWrite(c, wire::OUTPUTS, values);
}

// Neighbouring bytes differ, so a shifted or repeated piece fails the comparison: 1, 8, 15, 22 and
// so on, wrapping at 256.
Bytes I2CData(int length) {
  Bytes data(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
  return data;
}

// The local buffer is gone when this returns, before any builder runs. ask_id comes back in bytes
// 2 and 3 of the 0x07 frame.
void AskI2C(CComManagement& c, bool repetitive, int length, int ask_id) {
  const Bytes data = I2CData(length);
  c.RequestMarks().AskI2C(repetitive, data.data(), length, ask_id);
}

// Copies the bytes out, so a result can still be compared after a later build. No packet gives an
// empty vector.
std::vector<Bytes> Slots(const CComManagement& c) {
  std::vector<Bytes> slots;
  for (int i = 0; i < c.NbPacketToSend(); ++i) {
    slots.emplace_back(c.PacketToSend(i), c.PacketToSend(i) + c.PacketLength(i));
  }
  return slots;
}

// The flag repetitive picks the builder; the marks set by ask must suit it, since each builder
// passes over the other's marks.
struct BuildCase {
  const char* name;
  std::function<void(CComManagement&)> ask;
  bool repetitive;
  std::vector<Bytes> slots;
};

class BuilderTest : public ::testing::Test {
 protected:
  // Declared before c_, so it is constructed first and destroyed last, and covers the engine's
  // whole life.
  engine_test::LogCapture log_;
  CComManagement c_{kBrivex};

  bool Build(bool repetitive) {
    return repetitive ? c_.FillPacketToSendContinuous() : c_.FillPacketToSend();
  }
};

TEST_F(BuilderTest, SlotsMatchTheWorkedBytes) {
  const Bytes all = AllReadAddresses();
  const Bytes read_all = Frame(0x21, 0, all);
  const Bytes i2c172 = Frame(0x07, 0x1234, I2CData(172));
  const Bytes scan = {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFA};
  // The checksum is the inverted sum of the 16-bit big-endian words, an odd last byte being padded
  // with zero. Here 0x0005 gives 0xFFFA; in the first case below, 0x0021 + 0x0001 + 0x1200 =
  // 0x1222 gives 0xEDDD.
  const std::vector<BuildCase> cases = {
      {"read IPADDRESS, write TCPTIMEOUT 30",
       [](CComManagement& c) {
         c.RequestMarks().MarkRead(wire::IPADDRESS, false);
         RegisterImage values{};
         values.TCPTIMEOUT = 30;
         AskWrite(c, wire::TCPTIMEOUT, values);
       },
       false,
       {{0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x12, 0xED, 0xDD, 0x00, 0x22, 0x00, 0x00, 0x00, 0x02,
         0x14, 0x1E, 0xEB, 0xBD}}},
      {"every register read: one 42-byte frame", AskAllReads, false, {read_all}},
      {"RESETCPU alone",
       [](CComManagement& c) { AskWrite(c, wire::RESETCPU); },
       false,
       {{0x00, 0x22, 0x00, 0x00, 0x00, 0x01, 0x02, 0xFD, 0xDC}}},
      {"every read and a write: empty write frame closes slot 0",
       [](CComManagement& c) {
         // The request bytes alone do not explain this split: 42 + 8 + 3 is far below 180. The
         // write frame already opened in slot 0 stays there with length 0, and the register goes
         // into a new 0x22 frame in slot 1.
         AskAllReads(c);
         AskOutputs0And9(c);
       },
       false,
       {Join({read_all, Frame(0x22, 0, {})}), Frame(0x22, 0, {33, 0x02, 0x01})}},
      {"I2C transaction of 172 bytes fills one slot",
       [](CComManagement& c) { AskI2C(c, false, 172, 0x1234); },
       false,
       {i2c172}},
      {"I2C scan after every read goes to slot 1",
       [](CComManagement& c) {
         // 42 + 8 bytes would fit in 180, yet the scan moves on; unlike the write, it leaves no
         // empty frame behind.
         AskAllReads(c);
         c.RequestMarks().AskScan();
       },
       false,
       {read_all, scan}},
      {"read, small I2C and scan share one slot",
       [](CComManagement& c) {
         // Frames share a slot in the order read, I2C, scan: 9 + 12 + 8 = 29 bytes.
         c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false);
         AskI2C(c, false, 4, 200);
         c.RequestMarks().AskScan();
       },
       false,
       {Join({Frame(0x21, 0, {20}), Frame(0x07, 200, I2CData(4)), scan})}},
      {"reads, a write, a full I2C slot and a scan take four slots",
       [](CComManagement& c) {
         // The slots hold 50, 11, 180 and 8 bytes. The I2C frame fills its slot exactly (172 + 8),
         // so the scan needs another.
         AskAllReads(c);
         AskOutputs0And9(c);
         AskI2C(c, false, 172, 0x1234);
         c.RequestMarks().AskScan();
       },
       false,
       {Join({read_all, Frame(0x22, 0, {})}), Frame(0x22, 0, {33, 0x02, 0x01}), i2c172, scan}},
      {"read asked with no register: empty read frame",
       [](CComManagement& c) { c.RequestMarks().AskReadAloneForTest(); },
       false,
       {Frame(0x21, 0, {})}},
      {"every writable register, encoded",
       [](CComManagement& c) {
         RegisterImage values{};
         // Flag n is bit n of a big-endian word: WARNINGS[0] ends up in the last byte as 0x01,
         // COMOPTIONS[31] in the first as 0x80.
         values.WARNINGS[0] = 1;
         values.COMOPTIONS[31] = 1;
         // The host keeps one int32_t per address part; each goes out as a single byte.
         const int32_t ip[4] = {192, 168, 16, 101}, mask[4] = {255, 255, 255, 0};
         std::memcpy(values.IPADDRESS, ip, sizeof ip);
         std::memcpy(values.SUBNETMASK, mask, sizeof mask);
         values.TCPTIMEOUT = 50;
         std::memcpy(values.MODULENAME, "ABCDEFGHIJKLMNOP", 16);
         values.RS232CONFIG = 3;
         values.I2CSPD = 2;
         // Signed 16.16 fixed point: -0.5 * 65536 = -32768, sent as FF FF 80 00.
         values.ANALOGINPUTSTHRESHOLD = -0.5f;
         for (int address : {wire::WARNINGS, wire::COMOPTIONS, wire::IPADDRESS, wire::SUBNETMASK,
                             wire::TCPTIMEOUT, wire::MODULENAME, wire::RS232CONFIG, wire::I2CSPD,
                             wire::ANALOGINPUTSTHRESHOLD})
           AskWrite(c, address, values);
         AskOutputs0And9(c);
       },
       false,
       {Frame(0x22, 0, {8,   0,   0,   0,   1,   16,   0x80, 0,    0,    0,   18,   192, 168,
                        16,  101, 19,  255, 255, 255,  0,    20,   50,   21,  'A',  'B', 'C',
                        'D', 'E', 'F', 'G', 'H', 'I',  'J',  'K',  'L',  'M', 'N',  'O', 'P',
                        22,  3,   24,  2,   32,  0xFF, 0xFF, 0x80, 0x00, 33,  0x02, 0x01})}},
      {"a short MODULENAME goes out as the host's whole 16 bytes, beyond its terminator",
       [](CComManagement& c) {
         RegisterImage values{};
         // memcpy with the full 16 is needed, as a string copy would stop at the embedded zero and
         // lose the bytes under test.
         std::memcpy(values.MODULENAME, "AB\0xyz\x01\x02\x03\x04\x05\x06\x07\x08\x09\xFF", 16);
         AskWrite(c, wire::MODULENAME, values);
       },
       false,
       {Frame(0x22, 0, {21, 'A', 'B', 0, 'x', 'y', 'z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF})}},
      {"nothing asked: no slot", [](CComManagement&) {}, false, {}},
      {"repetitive INPUTS",
       [](CComManagement& c) { c.RequestMarks().MarkRead(wire::INPUTS, true); },
       true,
       {{0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x23, 0xDC, 0xDD}}},
      {"repetitive set asks WARNINGS before VOLTAGE, then I2C",
       [](CComManagement& c) {
         // VOLTAGE is marked first on purpose: the frame follows the polling order (8, 7, then 48
         // + 3 = 51), not the order of marking.
         c.RequestMarks().MarkRead(wire::VOLTAGE, true);
         c.RequestMarks().MarkRead(wire::WARNINGS, true);
         c.RequestMarks().MarkRead(wire::INPUTVOLTAGEVALUE0 + 3, true);
         AskI2C(c, true, 4, 9);
       },
       true,
       {Join({Frame(0x21, 0, {8, 7, 51}), Frame(0x07, 9, I2CData(4))})}},
      {"repetitive build ignores on-demand marks",
       [](CComManagement& c) { c.RequestMarks().MarkRead(wire::TYPE, false); },
       true,
       {}},
  };
  for (const BuildCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh engine for each case, because repetitive marks outlive a build and would leak into
    // the next one.
    CComManagement c(kBrivex);
    test.ask(c);
    ASSERT_TRUE(test.repetitive ? c.FillPacketToSendContinuous() : c.FillPacketToSend());
    EXPECT_EQ(Slots(c), test.slots);
  }
}

TEST_F(BuilderTest, OnDemandMarksAreConsumedAndTheRepetitiveSetStays) {
  c_.RequestMarks().MarkRead(wire::TYPE, false);
  c_.RequestMarks().MarkRead(wire::INPUTVOLTAGEVALUE0 + 5, false);
  AskWrite(c_, wire::RESETCPU);
  AskWrite(c_, wire::OUTPUTS);
  AskI2C(c_, false, 3, 1);
  c_.RequestMarks().AskScan();
  c_.RequestMarks().MarkRead(wire::INPUTS, true);
  ASSERT_TRUE(Build(false));
  EXPECT_EQ(c_.NbPacketToSend(), 1);
  EXPECT_FALSE(engine_test::WithMarks(c_, [](const CRequestMarks& m) {
    return m.ReadAsked() || m.ReadMarked(wire::TYPE) ||
           m.ReadMarked(wire::INPUTVOLTAGEVALUE0 + 5) || m.WriteAsked() ||
           m.WriteMarked(wire::RESETCPU) || m.WriteMarked(wire::OUTPUTS) ||
           m.I2CAsked(false) != nullptr || m.ScanAsked();
  }));
  // A build with nothing left to send still succeeds and resets the packet count to 0. The INPUTS
  // mark is still set in the repetitive set and must not show up here.
  ASSERT_TRUE(Build(false));
  EXPECT_EQ(c_.NbPacketToSend(), 0);

  ASSERT_TRUE(Build(true));
  const std::vector<Bytes> first = Slots(c_);
  ASSERT_TRUE(Build(true));
  EXPECT_EQ(Slots(c_), first);
  EXPECT_TRUE(engine_test::WithMarks(c_, [](const CRequestMarks& m) {
    return m.RepetitiveAsked() && m.RepetitiveMarked(wire::INPUTS);
  }));
}

// Builders leave their marks for the receive path; Registers is not theirs to write.
TEST_F(BuilderTest, SentAndWrittenMarksReachRegistersOnlyThroughThePendingRecord) {
  // Set beforehand so that their clearing can be seen; no I2C or scan is asked in this test.
  c_.RegistersForTest().I2CReceived = c_.RegistersForTest().ScanReceived = true;
  AskWrite(c_, wire::RESETCPU);
  AskWrite(c_, wire::TCPTIMEOUT);
  ASSERT_TRUE(Build(false));
  EXPECT_FALSE(c_.Registers().RESETCPUSent);
  EXPECT_TRUE(c_.Registers().I2CReceived);

  c_.ApplyPendingMarks();
  EXPECT_TRUE(c_.Registers().RESETCPUSent);
  EXPECT_TRUE(c_.Registers().TCPTIMEOUTWritten);
  EXPECT_FALSE(c_.Registers().OUTPUTSWritten);
  EXPECT_FALSE(c_.Registers().I2CReceived);
  EXPECT_FALSE(c_.Registers().ScanReceived);

  // Any later build, even a repetitive one, clears them again.
  ASSERT_TRUE(Build(true));
  // The repetitive build had no marks at all, so the pending record it left is empty, and applying
  // it takes back the earlier Sent and Written marks.
  c_.ApplyPendingMarks();
  EXPECT_FALSE(c_.Registers().RESETCPUSent);
  EXPECT_FALSE(c_.Registers().TCPTIMEOUTWritten);
}

// A frame of 181 to 188 bytes fits no slot: the transaction is refused and logged, and
// the rest of the request still goes out.
TEST_F(BuilderTest, OversizedI2CTransactionIsRefusedAndTheRestGoesOut) {
  struct Case {
    int length;
    bool repetitive;
    const char* message;
  };
  // With 8 bytes of framing these make 181, 188 and 184 bytes; 172 is the longest transaction that
  // fits.
  const Case cases[] = {
      {173, false,
       "I2C transaction of 173 bytes does not fit in one request of 180 bytes\t(FillPacketToSend)"},
      {180, false,
       "I2C transaction of 180 bytes does not fit in one request of 180 bytes\t(FillPacketToSend)"},
      {176, true,
       "I2C transaction of 176 bytes does not fit in one request of 180 bytes"
       "\t(FillPacketToSendContinuous)"},
  };
  // The cases share c_ and log_, so a refused transaction must not linger; each message differs,
  // which keeps its count at 1.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.length);
    AskI2C(c_, test.repetitive, test.length, 1);
    if (test.repetitive) {
      c_.RequestMarks().MarkRead(wire::INPUTS, true);
    } else {
      c_.RequestMarks().MarkRead(wire::TYPE, false);
    }
    // A refused transaction does not make the build fail.
    ASSERT_TRUE(Build(test.repetitive));
    EXPECT_EQ(log_.Count(test.message), 1);
    EXPECT_EQ(LastErrorText(), test.message);
    // The refused transaction is dropped even from the repetitive set, which otherwise survives a
    // build.
    EXPECT_EQ(engine_test::WithMarks(
                  c_, [&](const CRequestMarks& m) { return m.I2CAsked(test.repetitive); }),
              nullptr);
    const Bytes rest = test.repetitive
                           ? Bytes{0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x23, 0xDC, 0xDD}
                           : Bytes{0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xDD};
    // Exactly one slot: the refusal leaves neither an empty 0x07 frame nor an empty slot.
    EXPECT_EQ(Slots(c_), std::vector<Bytes>{rest});
  }
}

}  // namespace
