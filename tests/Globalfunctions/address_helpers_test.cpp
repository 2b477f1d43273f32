// Dotted texts and the range rule.
#include "Globalfunctions/address_helpers.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Address = std::array<int32_t, 4>;

// The values -1 and 300 show that the conversion does no range check.
TEST(IPAddressToText, WritesEachValueUnchanged) {
  const struct {
    Address address;
    const char* text;
  } cases[] = {
      {{192, 168, 16, 101}, "192.168.16.101"},
      {{-1, 0, 0, 300}, "-1.0.0.300"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPAddressToText(c.address.data()), c.text);
}

// A part is stored only once the dot ending it is found, and the fourth is whatever follows the
// third dot. So "10.1" stores 10 and drops the 1, giving 10, 7, 7, 7, while an empty part that is
// stored becomes -1, as in "10..0.7".
TEST(IPTextToAddress, SplitsAtTheFirstThreeDots) {
  const struct {
    const char* text;
    Address expected;  // starting from 7, 7, 7, 7
  } cases[] = {
      {"10.0.0.7", {10, 0, 0, 7}}, {"10..0.7", {10, -1, 0, 7}}, {"10.0.0.", {10, 0, 0, -1}},
      {"...", {-1, -1, -1, -1}},   {"10.1", {10, 7, 7, 7}},  // missing dots leave their parts alone
      {"10.1.2", {10, 1, 7, 7}},   {"", {7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    // Filled anew for each case, so a remaining 7 means that the part was not written.
    Address got{7, 7, 7, 7};
    IPTextToAddress(c.text, got.data());
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(AddressValuesValid, AcceptsOnlyZeroTo255) {
  const struct {
    // Lists of four leave the last two values zero, so the failure message can print index 5.
    std::array<int32_t, 6> values;
    int count;
    bool valid;
  } cases[] = {
      {{0, 0, 0, 0}, 4, true},
      {{255, 255, 255, 255}, 4, true},
      {{255, 255, 255, -1}, 4, false},
      {{256, 0, 0, 0}, 4, false},
      {{0, 17, 34, 51, 68, 255}, 6, true},
      {{0, 17, 34, 51, 68, 256}, 6, false},
      {{0, 0, 0, 0, -1, 0}, 6, false},
      {{0, 0, 0, 0, 999, 0}, 4, true},  // only `count` values are looked at
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressValuesValid(c.values.data(), c.count), c.valid)
        << c.values[0] << " " << c.values[3] << " " << c.values[5] << " count " << c.count;
  }
}

}  // namespace
