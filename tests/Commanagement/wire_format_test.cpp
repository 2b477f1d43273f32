// Frames, checksum, register map and encodings, pinned to hand-checked wire bytes.
#include "Commanagement/wire_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One frame in two forms: the fields given to the library and the complete bytes expected from it.
// The wire form is code, ask_id and payload length, each 16 bits with the high byte first, then
// the payload and a 16-bit checksum. So wire is 8 bytes longer than payload: a read of TYPE has 1
// payload byte and 9 wire bytes.
struct WorkedFrame {
  // Printed with a failure through SCOPED_TRACE; it takes no part in the comparison.
  const char* what;
  uint16_t code;
  uint16_t ask_id;
  Bytes payload;
  Bytes wire;
};

// The table is built on the first call and kept in a function-local static, so the returned
// reference stays valid for the rest of the program.
const std::vector<WorkedFrame>& WorkedFrames() {
  static const std::vector<WorkedFrame> frames = {
      {"read TYPE", 0x21, 0, {0x00}, {0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xDD}},
      {"read answer TYPE 8,0",
       0x23,
       0,
       {0x00, 0x00, 0x08, 0x00, 0x00},
       {0x00, 0x23, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x08, 0x00, 0x00, 0xF7, 0xD7}},
      {"write TCPTIMEOUT 50",
       0x22,
       0,
       {0x14, 0x32},
       {0x00, 0x22, 0x00, 0x00, 0x00, 0x02, 0x14, 0x32, 0xEB, 0xA9}},
      {"read TYPE and VERSION",
       0x21,
       0,
       {0x00, 0x01},
       {0x00, 0x21, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0xFF, 0xDB}},
      {"I2C scan", 0x05, 0, {}, {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFA}},
      {"UDP scan request",
       0x21,
       0,
       {0x00, 0x01, 0x15, 0x11},
       {0x00, 0x21, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x15, 0x11, 0xEA, 0xC8}},
      {"IP change 00-11-22-33-44-55 to 192.168.16.101/24",
       0x2A,
       1,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xC0, 0xA8, 0x10, 0x65, 0xFF, 0xFF, 0xFF, 0x00},
       {0x00, 0x2A, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x11, 0x22, 0x33, 0x44,
        0x55, 0xC0, 0xA8, 0x10, 0x65, 0xFF, 0xFF, 0xFF, 0x00, 0xC9, 0x1E}},
      {"read IPADDRESS", 0x21, 0, {0x12}, {0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x12, 0xED, 0xDD}},
      {"write TCPTIMEOUT 30",
       0x22,
       0,
       {0x14, 0x1E},
       {0x00, 0x22, 0x00, 0x00, 0x00, 0x02, 0x14, 0x1E, 0xEB, 0xBD}},
      {"command RESETCPU", 0x22, 0, {0x02}, {0x00, 0x22, 0x00, 0x00, 0x00, 0x01, 0x02, 0xFD, 0xDC}},
      {"read INPUTS", 0x21, 0, {0x23}, {0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x23, 0xDC, 0xDD}},
      {"read answer TCPTIMEOUT 50",
       0x23,
       0,
       {0x14, 0x32},
       {0x00, 0x23, 0x00, 0x00, 0x00, 0x02, 0x14, 0x32, 0xEB, 0xA8}},
  };
  return frames;
}

TEST(WireFrame, BuildsAndVerifiesWorkedFrames) {
  for (const auto& f : WorkedFrames()) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(wire::BuildFrame(f.code, f.ask_id, f.payload), f.wire);
    // Everything but the two checksum bytes is summed. For a read of TYPE that is 7 of 9 bytes, an
    // odd count, so the table also exercises the padding of the last byte.
    const int covered = static_cast<int>(f.wire.size()) - 2;
    EXPECT_EQ(wire::ComputeChecksum(f.wire.data(), covered), wire::Get16(f.wire.data() + covered));
    // The second argument is the payload length, not the frame length as in the checksum calls
    // around it.
    EXPECT_TRUE(wire::FrameChecksumValid(f.wire.data(), static_cast<int>(f.payload.size())));

    Bytes appended(f.wire.begin(), f.wire.end() - 2);
    // The two checksum bytes start as 0xAA filler, so the comparison below passes only if
    // AppendChecksum overwrites both of them.
    appended.resize(f.wire.size(), 0xAA);
    wire::AppendChecksum(appended.data(), covered);
    EXPECT_EQ(appended, f.wire);

    // Any damaged byte, checksum included, makes the frame bad.
    for (size_t i = 0; i < f.wire.size(); ++i) {
      // Each pass damages a fresh copy, so exactly one bit differs from the good frame.
      Bytes damaged = f.wire;
      damaged[i] ^= 0x01;
      if (i == 4 || i == 5) continue;  // the length field moves the checksum position
      EXPECT_FALSE(wire::FrameChecksumValid(damaged.data(), static_cast<int>(f.payload.size())))
          << "byte " << i;
    }
  }
}

TEST(WireChecksum, OddCountTakesLastByteAsHighByte) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  // The words are 0x6162 and 0x6300, the missing low byte counting as zero. Their complements
  // 0x9E9D and 0x9CFF add up to 0x13B9C, and folding the carry back in gives 0x3B9D.
  EXPECT_EQ(wire::ComputeChecksum(abc, 3), 0x3B9D);
  uint8_t buffer[5] = {0x61, 0x62, 0x63, 0, 0};
  // With an odd count the checksum goes directly behind the data, at index 3, high byte first; no
  // padding byte is written.
  wire::AppendChecksum(buffer, 3);
  EXPECT_EQ(buffer[3], 0x3B);
  EXPECT_EQ(buffer[4], 0x9D);
  // An empty range sums to 0. The words are complemented, not the final sum, or this would be
  // 0xFFFF.
  EXPECT_EQ(wire::ComputeChecksum(abc, 0), 0);
}

// Word-wise definition, independent of the byte walk of the library.
uint16_t WordwiseChecksum(const Bytes& b) {
  uint32_t s = 0;
  size_t i = 0;
  // The mask cuts the 32-bit complement back to 16 bits; without it the upper ones would enter the
  // sum. Writing the bound as i + 1 leaves a last odd byte for the next line and does not wrap on
  // an empty vector.
  for (; i + 1 < b.size(); i += 2) s += ~((uint32_t{b[i]} << 8) | b[i + 1]) & 0xFFFF;
  if (i < b.size()) s += ~(uint32_t{b[i]} << 8) & 0xFFFF;
  // Two folds are needed because the first can carry again: 0x1FFFF becomes 0x10000, then 1.
  s = (s >> 16) + (s & 0xFFFF);
  s = (s >> 16) + (s & 0xFFFF);
  return static_cast<uint16_t>(s);
}

TEST(WireChecksum, MatchesWordwiseSumAndClosesEvenFramesToFFFF) {
  // The fixed seed gives the same data on every run, so a failing length can be reproduced.
  std::mt19937 rng(1234);
  // A step of 7 alternates odd and even lengths: 1, 8, 15 and so on up to 715.
  for (int n = 1; n <= 720; n += 7) {
    Bytes data(static_cast<size_t>(n));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    if (n == 8) std::fill(data.begin(), data.end(), 0xFF);  // sums that fold to zero
    ASSERT_EQ(wire::ComputeChecksum(data.data(), n), WordwiseChecksum(data)) << "n=" << n;
    // Only after an even count does the appended checksum form a word of its own; after an odd one
    // its bytes would fall into two different words.
    if (n % 2 == 0) {
      data.resize(data.size() + 2);
      wire::AppendChecksum(data.data(), n);
      // A checksum C adds its own complement, 0xFFFF - C, to a sum that already folds to C, which
      // makes 0xFFFF. With the eight 0xFF bytes C is 0, and the appended zero word supplies the
      // whole 0xFFFF.
      EXPECT_EQ(wire::ComputeChecksum(data.data(), n + 2), 0xFFFF) << "n=" << n;
    }
  }
}

TEST(WireRegisterMap, AddressesLengthsAndAccess) {
  struct Row {
    int address;
    const char* name;
    int length;
    wire::Access access;
  };
  using A = wire::Access;
  // The rows stand in the order the map must have, by rising address. The 16 input voltage entries
  // share one name, so the loop below computes them instead.
  const Row expected[] = {
      {0, "TYPE", 4, A::Read},
      {1, "VERSION", 4, A::Read},
      {2, "RESETCPU", 0, A::Command},
      {3, "SAVEUSERPARAMETERS", 0, A::Command},
      {4, "RESTOREUSERPARAMETERS", 0, A::Command},
      {5, "RESTOREFACTORYPARAMETERS", 0, A::Command},
      {6, "SAVEFACTORYPARAMETERS", 0, A::Command},
      {7, "VOLTAGE", 4, A::Read},
      {8, "WARNINGS", 4, A::ReadWrite},
      {11, "NBPOWERUP", 4, A::Read},
      {12, "TIMEINSERVICE", 4, A::Read},
      {16, "COMOPTIONS", 4, A::ReadWrite},
      {17, "ETHERNETMAC", 6, A::Read},
      {18, "IPADDRESS", 4, A::ReadWrite},
      {19, "SUBNETMASK", 4, A::ReadWrite},
      {20, "TCPTIMEOUT", 1, A::ReadWrite},
      {21, "MODULENAME", 16, A::ReadWrite},
      {22, "RS232CONFIG", 1, A::ReadWrite},
      {24, "I2CSPD", 1, A::ReadWrite},
      {26, "TCPCONNECTIONSOPENED", 1, A::Read},
      {32, "ANALOGINPUTSTHRESHOLD", 4, A::ReadWrite},
      {33, "OUTPUTS", 2, A::ReadWrite},
      {35, "INPUTS", 2, A::Read},
  };
  const auto map = wire::RegisterMap();
  // 23 rows and 16 voltage entries make 39. This has to be an ASSERT, since the loop relies on the
  // size to pair entries with rows.
  ASSERT_EQ(map.size(), std::size(expected) + 16);
  for (size_t i = 0; i < map.size(); ++i) {
    if (i < std::size(expected)) {
      const Row& r = expected[i];
      EXPECT_EQ(map[i].address, r.address);
      EXPECT_STREQ(map[i].name, r.name);
      EXPECT_EQ(map[i].length, r.length) << r.name;
      EXPECT_EQ(map[i].access, r.access) << r.name;
    } else {
      // Position among the voltage entries, 0 to 15, which puts their addresses at 48 to 63.
      const int k = static_cast<int>(i - std::size(expected));
      EXPECT_EQ(map[i].address, 48 + k);
      EXPECT_STREQ(map[i].name, "INPUTVOLTAGEVALUE");
      EXPECT_EQ(map[i].length, 4);
      EXPECT_EQ(map[i].access, A::Read);
    }
    // Pointers are compared, so the lookup must return the very entry map[i] designates, not an
    // equal copy. Two entries with the same address would fail here too.
    EXPECT_EQ(wire::FindRegister(map[i].address), &map[i]);
    EXPECT_EQ(wire::RegisterSize(map[i].address), map[i].length);
  }

  // A read of every readable register: 34 addresses whose answer carries 134 data bytes.
  int readable = 0, data = 0;
  // The comma joins both updates into one statement, so both depend on the if. The five commands
  // drop out of the 39 entries, leaving 34.
  for (const auto& r : map)
    if (r.access != A::Command) ++readable, data += r.length;
  EXPECT_EQ(readable, 34);
  EXPECT_EQ(data, 134);
}

TEST(WireRegisterMap, UnusedAddressesHaveNoSize) {
  // Gaps inside the map and values just outside it, such as 47 and 64 around the voltage block.
  // 256 would turn into address 0, a valid register, if the lookup cut it to one byte.
  for (int a : {-1, 9, 10, 13, 14, 15, 23, 25, 27, 28, 29, 30, 31, 34, 36, 40, 47, 64, 255, 256}) {
    // Unused is -1, distinct from the 0 that a command register reports as its length.
    EXPECT_EQ(wire::RegisterSize(a), -1) << a;
    EXPECT_EQ(wire::FindRegister(a), nullptr) << a;
  }
}

TEST(WireEncoding, FixedPointWriteTruncatesTowardZero) {
  // The wire value is the float times 65536 as a signed 32-bit integer, high byte first. -1.00001
  // gives about -65536.66, cut to -65536 or FF FF 00 00; rounding down would give FF FE FF FF.
  // Values beyond the range, such as 1e9, stop at the largest or smallest integer.
  const struct {
    float value;
    std::array<uint8_t, 4> wire;
  } cases[] = {
      {-0.5f, {0xFF, 0xFF, 0x80, 0x00}},    {12.0f, {0x00, 0x0C, 0x00, 0x00}},
      {1.00001f, {0x00, 0x01, 0x00, 0x00}}, {-1.00001f, {0xFF, 0xFF, 0x00, 0x00}},
      {0.0f, {0x00, 0x00, 0x00, 0x00}},     {-0.00001f, {0x00, 0x00, 0x00, 0x00}},
      {1e9f, {0x7F, 0xFF, 0xFF, 0xFF}},     {-1e9f, {0x80, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 4> out{};
    wire::EncodeFixed(c.value, out.data());
    EXPECT_EQ(out, c.wire) << c.value;
  }
}

TEST(WireEncoding, FixedPointRead) {
  const struct {
    std::array<uint8_t, 4> wire;
    float value;
  } cases[] = {
      {{0xFF, 0xFF, 0x80, 0x00}, -0.5f},
      {{0x00, 0x01, 0x80, 0x00}, 1.5f},
      {{0x00, 0x18, 0x00, 0x00}, 24.0f},
      {{0x80, 0x00, 0x00, 0x00}, -32768.0f},
      {{0x00, 0x00, 0x00, 0x01}, 1.0f / 65536.0f},
      // N beyond 2^24 has no exact float: the nearest one, not a truncated one.
      {{0x01, 0x00, 0x00, 0x01}, 256.0f},                       // tie, to even
      {{0x02, 0x00, 0x00, 0x03}, 512.0f + 4.0f / 65536.0f},     // up, not down to 512
      {{0xFD, 0xFF, 0xFF, 0xFD}, -(512.0f + 4.0f / 65536.0f)},  // N = -0x02000003
  };
  // Exact equality is intended: dividing by 65536 only changes a float's exponent, so the one
  // rounding allowed is that of the integer to float.
  for (const auto& c : cases) EXPECT_EQ(wire::DecodeFixed(c.wire.data()), c.value);
}

TEST(WireEncoding, FlagWords) {
  uint8_t outputs[16] = {};
  outputs[0] = 1;
  outputs[9] = 0x80;  // any nonzero byte switches an output on
  uint8_t word16[2];
  // Element k becomes bit k, and the high byte goes first. Output 9 is therefore bit 1 of
  // word16[0], giving 0x02, and output 0 is bit 0 of word16[1].
  wire::EncodeFlags16(outputs, word16);
  EXPECT_EQ(word16[0], 0x02);
  EXPECT_EQ(word16[1], 0x01);
  uint8_t back16[16];
  wire::DecodeFlags16(word16, back16);
  // Decoding yields plain 0 or 1, so the 0x80 given for output 9 comes back as 1.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(back16[k], (k == 0 || k == 9) ? 1 : 0) << k;

  uint8_t warnings[32] = {};
  warnings[0] = 1;
  warnings[5] = 2;  // only the lowest bit of each host byte counts
  uint8_t word32[4];
  // The 32-bit encoder differs from the 16-bit one: the 2 in warnings[5] has its lowest bit clear
  // and is dropped, although it is nonzero.
  wire::EncodeFlags32(warnings, word32);
  // The extra parentheses keep the preprocessor from splitting the braced lists at their commas.
  EXPECT_EQ((std::array<uint8_t, 4>{word32[0], word32[1], word32[2], word32[3]}),
            (std::array<uint8_t, 4>{0x00, 0x00, 0x00, 0x01}));

  // As one word this is 0x81000002, with bits 31, 24 and 1 set.
  const uint8_t high[4] = {0x81, 0x00, 0x00, 0x02};
  uint8_t flags[32];
  wire::DecodeFlags32(high, flags);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(flags[k], (k == 1 || k == 24 || k == 31) ? 1 : 0) << k;
}

TEST(WireEncoding, TypeAndVersion) {
  const uint8_t type[4] = {0x00, 0x08, 0x00, 0x02};
  const auto t = wire::DecodeType(type);
  EXPECT_EQ(t.type, 8);
  EXPECT_EQ(t.model, 2);
  // Four different nonzero bytes show that type and model each use their full 16 bits, high byte
  // first.
  const uint8_t wide[4] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(wire::DecodeType(wide).type, 0x0102);
  EXPECT_EQ(wire::DecodeType(wide).model, 0x0304);

  // The first byte selects the layout. When it is 0, the second byte is major and the last two
  // form a 16-bit minor, so 01 05 reads as 0x105, and byte0 and byte1 are 0. In the row starting
  // with 1, the first two bytes come back as byte0 and byte1, and the last two are major and
  // minor.
  const struct {
    std::array<uint8_t, 4> wire;
    int major, minor, byte0, byte1;
  } cases[] = {
      {{0x00, 0x02, 0x00, 0x05}, 2, 5, 0, 0},
      {{0x01, 0x00, 0x02, 0x03}, 2, 3, 1, 0},
      {{0x00, 0x02, 0x01, 0x05}, 2, 0x105, 0, 0},
  };
  for (const auto& c : cases) {
    const auto v = wire::DecodeVersion(c.wire.data());
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.byte0, c.byte0);
    EXPECT_EQ(v.byte1, c.byte1);
  }
}

}  // namespace
