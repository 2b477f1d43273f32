// The register table against the register map and the public record: every row's
// address, length, encoding and rules, and every register field of RegisterImage
// reachable from exactly one row.
#include "Commanagement/register_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using wire::Access;
using wire::Encoding;

TEST(RegisterTable, RowsMatchTheRegisterMap) {
  struct Row {
    int address;
    const char* name;
    int length;
    Encoding encoding;
    Access access;
    int poll_order;  // place in the polled frame, 0: never polled
    bool counters;   // only on modules with the usage counters
    bool parameter;  // saved by the parameter commands
  };
  using E = Encoding;
  using A = Access;
  const Row expected[] = {
      {0, "TYPE", 4, E::TypeWords, A::Read, 0, false, false},
      {1, "VERSION", 4, E::Version, A::Read, 0, false, false},
      {2, "RESETCPU", 0, E::None, A::Command, 0, false, false},
      {3, "SAVEUSERPARAMETERS", 0, E::None, A::Command, 0, false, false},
      {4, "RESTOREUSERPARAMETERS", 0, E::None, A::Command, 0, false, false},
      {5, "RESTOREFACTORYPARAMETERS", 0, E::None, A::Command, 0, false, false},
      {6, "SAVEFACTORYPARAMETERS", 0, E::None, A::Command, 0, false, false},
      {7, "VOLTAGE", 4, E::Fixed16_16, A::Read, 2, false, false},
      {8, "WARNINGS", 4, E::Flags32, A::ReadWrite, 1, false, false},
      {11, "NBPOWERUP", 4, E::Int32, A::Read, 0, true, false},
      {12, "TIMEINSERVICE", 4, E::Int32, A::Read, 0, true, false},
      {16, "COMOPTIONS", 4, E::Flags32, A::ReadWrite, 0, false, true},
      {17, "ETHERNETMAC", 6, E::IntPerByte, A::Read, 0, false, false},
      {18, "IPADDRESS", 4, E::IntPerByte, A::ReadWrite, 0, false, false},
      {19, "SUBNETMASK", 4, E::IntPerByte, A::ReadWrite, 0, false, false},
      {20, "TCPTIMEOUT", 1, E::IntPerByte, A::ReadWrite, 0, false, true},
      {21, "MODULENAME", 16, E::RawBytes, A::ReadWrite, 0, false, true},
      {22, "RS232CONFIG", 1, E::IntPerByte, A::ReadWrite, 0, false, true},
      {24, "I2CSPD", 1, E::IntPerByte, A::ReadWrite, 0, false, true},
      {26, "TCPCONNECTIONSOPENED", 1, E::IntPerByte, A::Read, 0, false, false},
      {32, "ANALOGINPUTSTHRESHOLD", 4, E::Fixed16_16, A::ReadWrite, 0, false, true},
      {33, "OUTPUTS", 2, E::Flags16, A::ReadWrite, 0, false, true},
      {35, "INPUTS", 2, E::Flags16, A::Read, 3, false, false},
  };
  const auto map = wire::RegisterMap();
  ASSERT_EQ(map.size(), std::size(expected) + 16);
  for (size_t i = 0; i < map.size(); ++i) {
    const int k = static_cast<int>(i) - static_cast<int>(std::size(expected));
    const Row r =
        k < 0 ? expected[i]
              : Row{48 + k, "INPUTVOLTAGEVALUE", 4, E::Fixed16_16, A::Read, 4, false, false};
    SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(r.address));
    EXPECT_EQ(map[i].address, r.address);
    EXPECT_STREQ(map[i].name, r.name);
    EXPECT_EQ(map[i].length, r.length);
    EXPECT_EQ(map[i].encoding, r.encoding);
    EXPECT_EQ(map[i].access, r.access);
    EXPECT_EQ(map[i].poll_order, r.poll_order);
    EXPECT_EQ(map[i].availability == wire::Availability::UsageCounters, r.counters);
    EXPECT_EQ(map[i].parameter, r.parameter);
  }
  // The polled frame asks WARNINGS before VOLTAGE, then INPUTS and the sixteen inputs.
  ASSERT_EQ(wire::kPolledAddresses.size(), 19u);
  EXPECT_EQ(wire::kPolledAddresses[0], wire::WARNINGS);
  EXPECT_EQ(wire::kPolledAddresses[1], wire::VOLTAGE);
  EXPECT_EQ(wire::kPolledAddresses[2], wire::INPUTS);
  for (int k = 0; k < 16; ++k)
    EXPECT_EQ(wire::kPolledAddresses[3 + static_cast<size_t>(k)], 48 + k);
}

TEST(RegisterTable, WriteRulesAcceptExactlyTheDocumentedValues) {
  auto accepts = [](int address, auto value) {
    return wire::ValueAccepted(*wire::FindRegister(address), &value);
  };
  for (int32_t v : {0, 255}) EXPECT_TRUE(accepts(wire::TCPTIMEOUT, v)) << v;
  for (int32_t v : {-1, 256}) EXPECT_FALSE(accepts(wire::TCPTIMEOUT, v)) << v;
  for (int32_t v : {0, 7, 128, 135}) EXPECT_TRUE(accepts(wire::RS232CONFIG, v)) << v;
  for (int32_t v : {-1, 8, 127, 136}) EXPECT_FALSE(accepts(wire::RS232CONFIG, v)) << v;
  for (int32_t v : {24, 99}) EXPECT_TRUE(accepts(wire::I2CSPD, v)) << v;
  for (int32_t v : {0, 25, 100}) EXPECT_FALSE(accepts(wire::I2CSPD, v)) << v;
  for (float v : {-12.0f, 0.0f, 12.0f}) EXPECT_TRUE(accepts(wire::ANALOGINPUTSTHRESHOLD, v)) << v;
  for (float v : {-12.01f, 12.01f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_FALSE(accepts(wire::ANALOGINPUTSTHRESHOLD, v)) << v;
  const int32_t good[4] = {0, 10, 255, 1}, bad[4] = {10, 0, 300, 1};
  for (int address : {wire::IPADDRESS, wire::SUBNETMASK}) {
    EXPECT_TRUE(wire::ValueAccepted(*wire::FindRegister(address), good));
    EXPECT_FALSE(wire::ValueAccepted(*wire::FindRegister(address), bad));
  }
}

// The record's register fields in the order and at the offsets of the public layout:
// (offset, bytes). Each must be the value, the Received or the Written/Sent mark of
// exactly one row; the I2C and scan fields behind them belong to no register.
struct Field {
  size_t offset, size;
};
constexpr Field kRegisterFields[] = {
    {0, 8},   {8, 1},    {12, 16}, {28, 1},   {29, 1},   {30, 1},   {31, 1},   {32, 1},   {33, 1},
    {36, 4},  {40, 1},   {41, 32}, {73, 1},   {74, 1},   {76, 4},   {80, 1},   {84, 4},   {88, 1},
    {89, 32}, {121, 1},  {122, 1}, {124, 24}, {148, 1},  {152, 16}, {168, 1},  {169, 1},  {172, 16},
    {188, 1}, {189, 1},  {192, 4}, {196, 1},  {197, 1},  {198, 16}, {214, 1},  {215, 1},  {216, 4},
    {220, 1}, {221, 1},  {224, 4}, {228, 1},  {229, 1},  {232, 4},  {236, 1},  {240, 4},  {244, 1},
    {245, 1}, {246, 16}, {262, 1}, {263, 1},  {264, 16}, {280, 1},  {284, 64}, {348, 16},
};

TEST(RegisterTable, EveryRegisterFieldOfTheRecordIsReachedByExactlyOneRow) {
  static_assert(offsetof(RegisterImage, I2CData) == 364);
  // Who claims each byte of the record: the rows' values and marks.
  std::vector<int> claims(sizeof(RegisterImage), 0);
  auto claim = [&](size_t offset, size_t size) {
    ASSERT_LE(offset + size, offsetof(RegisterImage, I2CData));
    for (size_t b = offset; b < offset + size; ++b) ++claims[b];
  };
  for (const wire::RegisterInfo& row : wire::RegisterMap()) {
    SCOPED_TRACE(row.address);
    if (row.access == Access::Command) {
      EXPECT_EQ(row.value, wire::kNoField);
      EXPECT_EQ(row.received, wire::kNoField);
    } else {
      claim(row.value, static_cast<size_t>(wire::HostSize(row)));
      claim(row.received, 1);
    }
    EXPECT_EQ(row.written != wire::kNoField, row.access != Access::Read);
    if (row.written != wire::kNoField) claim(row.written, 1);
  }
  std::vector<int> expected(sizeof(RegisterImage), 0);
  for (const Field& f : kRegisterFields)
    for (size_t b = f.offset; b < f.offset + f.size; ++b) expected[b] = 1;
  for (size_t b = 0; b < sizeof(RegisterImage); ++b)
    EXPECT_EQ(claims[b], expected[b]) << "byte " << b;

  // And the decoder reaches them: an answer item of every readable row lands in the
  // row's field and sets its mark.
  for (const wire::RegisterInfo& row : wire::RegisterMap()) {
    if (row.access == Access::Command) continue;
    RegisterImage image{};
    const uint8_t data[16] = {0x00, 0x01, 0x80, 0x01, 0x05, 0x06, 0x07, 0x08,
                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    wire::DecodeRegister(row, data, image);
    wire::MarkIn(image, row.received) = true;
    RegisterImage untouched{};
    const auto* got = reinterpret_cast<const uint8_t*>(&image);
    const auto* zero = reinterpret_cast<const uint8_t*>(&untouched);
    for (size_t b = 0; b < sizeof image; ++b) {
      const bool inside =
          (b >= row.value && b < row.value + static_cast<size_t>(wire::HostSize(row))) ||
          b == row.received;
      if (!inside) {
        EXPECT_EQ(got[b], zero[b]) << "row " << int{row.address} << " byte " << b;
      }
    }
    EXPECT_TRUE(wire::MarkIn(std::as_const(image), row.received));
    // What a write of the decoded value sends is what was received.
    uint8_t again[16] = {};
    wire::EncodeRegister(row, image, again);
    EXPECT_EQ(0, std::memcmp(again, data, static_cast<size_t>(row.length))) << int{row.address};
  }
}

}  // namespace
