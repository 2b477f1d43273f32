// The address change's argument checks (they refuse before anything is sent) and the
// two log lines a refusal leaves through the export.
#include <gtest/gtest.h>

#include <array>

#include "Brivex_DLLInterface.h"
#include "Globalfunctions/log_capture.h"

namespace {

using testlog::Entry;

// Runs a table of bad arguments through the exported _Brivex_ChangeIPAddress and checks what each
// refusal leaves behind. Each row gets a fresh LogCapture, so its entries cannot mix with those of
// the row before. The call must return false and log two entries in order, first the specific
// reason and then the export's general failure, and _Brivex_GetLastError must then give back the
// second text.
TEST(ChangeIPAddress, RefusesBadArgumentsWithTheirTexts) {
  const std::array<int32_t, 6> mac{0, 17, 34, 51, 68, 85};
  const std::array<int32_t, 4> ip{192, 168, 16, 101};
  const std::array<int32_t, 4> mask{255, 255, 255, 0};
  std::array<int32_t, 6> bad_mac = mac;
  // The elements are int32_t, so they can hold values outside a byte: 256 is one past the top and
  // -1 one below the bottom.
  bad_mac[2] = 256;
  std::array<int32_t, 6> negative_mac = mac;
  negative_mac[5] = -1;
  const std::array<int32_t, 4> bad_ip{192, 168, 16, 300};
  const std::array<int32_t, 4> bad_mask{255, -1, 255, 0};

  const struct {
    const int32_t *mac, *ip, *mask;
    Entry first;
  } cases[] = {
      {nullptr,
       ip.data(),
       mask.data(),
       {"0", "Pointer on data to write not valid. MacAddress = NULL\t(ChangeIPAddress)"}},
      {mac.data(),
       nullptr,
       mask.data(),
       {"0", "Pointer on data to write not valid. IPAddress = NULL\t(ChangeIPAddress)"}},
      {mac.data(),
       ip.data(),
       nullptr,
       {"0", "Pointer on data to write not valid. SubnetMaskAddress = NULL\t(ChangeIPAddress)"}},
      {bad_mac.data(),
       ip.data(),
       mask.data(),
       {"192.168.16.101", "Mac Address not valid\t(ChangeIPAddress)"}},
      {negative_mac.data(),
       bad_ip.data(),
       bad_mask.data(),  // the MAC is checked first
       {"192.168.16.300", "Mac Address not valid\t(ChangeIPAddress)"}},
      {mac.data(),
       bad_ip.data(),
       bad_mask.data(),
       {"192.168.16.300", "IP Address not valid\t(ChangeIPAddress)"}},
      {mac.data(),
       ip.data(),
       bad_mask.data(),
       {"192.168.16.101", "Subnet Mask Address not valid\t(ChangeIPAddress)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.text);
    testlog::LogCapture log;
    EXPECT_FALSE(_Brivex_ChangeIPAddress(c.mac, c.ip, c.mask));
    EXPECT_EQ(
        log.Entries(),
        (std::vector<Entry>{c.first, {"0", "ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)"}}));
    char text[200];
    int32_t length = sizeof text;
    _Brivex_GetLastError(text, &length);
    // The string is built from exactly the returned length, so a count that included a terminator
    // would fail the comparison.
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)),
              "ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)");
  }
}

}  // namespace
