// The layout of the network lab that run_lab.sh builds; the two must agree.
// Modules 1 to 12 are ordinary; 13 answers every UDP request twice and 14 answers with
// a wrong checksum (both started only for the fault phase); 21 sits on a second network;
// 15 to 17 serve the link faults (started only for that phase, the last): 15 has its
// link cut and mended, 16 vanishes, 17 loses one UDP datagram in ten each way.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lab {

using Address = std::array<int32_t, 4>;
using Mac = std::array<int32_t, 6>;

inline constexpr int kOrdinaryModules = 12;
inline constexpr int kDuplicateModule = 13;
inline constexpr int kBadChecksumModule = 14;
inline constexpr int kCutModule = 15;
inline constexpr int kVanishingModule = 16;
inline constexpr int kLossyModule = 17;
inline constexpr int32_t kFreeHost = 200;        // nobody holds it until a module moves there
inline constexpr int32_t kUnassignedHost = 250;  // nobody ever holds it

inline Address Host(int32_t host) {
  return {10, 213, 47, host};
}

struct Module {
  int index;
  Address address;
  Mac mac;
  std::string name;  // 16 characters, so the record has no terminating zero
  int32_t model;
  int32_t version_minor;
};

inline Module Planned(int index) {
  char name[17];
  std::snprintf(name, sizeof name, "BRIVEX-LAB-NO-%02d", index);
  return Module{index, Host(10 + index),       {0x02, 0x42, 0xD5, 0x2F, 0x00, index},
                name,  index % 2 == 0 ? 2 : 0, index};
}

// The module on the second network, "brmach" (10.213.48.0/24), where the default route
// does not lead; started last.
inline constexpr int kOtherNetworkModule = 21;
inline constexpr int32_t kOtherFreeHost = 200;

inline Address OtherHost(int32_t host) {
  return {10, 213, 48, host};
}

inline Module OnTheOtherNetwork() {
  Module m = Planned(kOtherNetworkModule);
  m.address = OtherHost(kOtherNetworkModule);
  return m;
}

}  // namespace lab
