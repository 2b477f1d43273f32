/*
 * Turns registers between their wire bytes and the host values kept in RegisterImage, driven by
 * rows of kRegisterTable rather than by code per register. A caller finds a row by address, and
 * the row's encoding, rule and offsets then steer the sizing, checking, encoding and decoding. An
 * index built at compile time makes the lookup a single array access. The functions keep no state
 * of their own: values live in the image passed in, and marks are set by the caller. Neither
 * encoding nor decoding checks a value against its rule or a buffer against its length, so both
 * checks belong before the call.
 */
#include "Commanagement/register_table.h"

#include <cmath>
#include <cstring>

#include "Commanagement/wire_format.h"

namespace wire {
namespace {

// Address -> row of kRegisterTable, -1 where the address is unused.
constexpr std::array<int8_t, kAddressCount> BuildIndex() {
  std::array<int8_t, kAddressCount> index{};
  // Zero cannot stand for an unused address, because row 0 is TYPE. The 39 rows fit in int8_t; a
  // table of more than 128 would not.
  for (auto& i : index) i = -1;
  for (size_t i = 0; i < kRegisterTable.size(); ++i)
    index[kRegisterTable[i].address] = static_cast<int8_t>(i);
  return index;
}
constexpr std::array<int8_t, kAddressCount> kIndex = BuildIndex();

uint8_t* Bytes(RegisterImage& image) {
  return reinterpret_cast<uint8_t*>(&image);
}
const uint8_t* Bytes(const RegisterImage& image) {
  return reinterpret_cast<const uint8_t*>(&image);
}

template <typename T>
T Load(const void* at) {
  // Copied rather than read through a cast pointer, so neither alignment nor the type of the
  // underlying bytes matters.
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <typename T>
void Store(void* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

std::span<const RegisterInfo> RegisterMap() {
  return kRegisterTable;
}

const RegisterInfo* FindRegister(int address) {
  // The range tests must come before the index is read. Address 9 is in range but has no row, so
  // it gives nullptr just as 64 does.
  if (address < 0 || address >= kAddressCount || kIndex[address] < 0) return nullptr;
  return &kRegisterTable[static_cast<size_t>(kIndex[address])];
}

int RegisterSize(int address) {
  const RegisterInfo* info = FindRegister(address);
  // A command has a row with length 0, so 0 means no data and -1 means no such address.
  return info ? info->length : -1;
}

bool Available(const RegisterInfo& info, int32_t type, int32_t model, int32_t version_major) {
  if (info.availability == Availability::Always) return true;
  return type == 8 && ((model == 0 && version_major >= 2) || model == 2);
}

int HostSize(const RegisterInfo& info) {
  switch (info.encoding) {
    case Encoding::TypeWords:
      return 2 * 4;
    case Encoding::Version:
      return 4 * 4;
    case Encoding::None:
      return 0;
    case Encoding::Fixed16_16:
    case Encoding::Int32:
      return 4;
    case Encoding::Flags32:
      return 32;
    case Encoding::IntPerByte:
      // Each wire byte widens to a four-byte integer: the 6 bytes of ETHERNETMAC take 24 in the
      // host form.
      return 4 * info.length;
    case Encoding::RawBytes:
      return info.length;
    case Encoding::Flags16:
      return 16;
  }
  return 0;
}

bool ValueAccepted(const RegisterInfo& info, const void* host_value) {
  switch (info.rule) {
    case Rule::None:
      return true;
    case Rule::ByteValues:
      for (int k = 0; k < info.length; ++k) {
        const auto v = Load<int32_t>(static_cast<const int32_t*>(host_value) + k);
        if (v < 0 || v > 255) return false;
      }
      return true;
    case Rule::IntRanges: {
      const auto v = Load<int32_t>(host_value);
      // Both ranges are tested every time, so a row with a single range repeats it: left at the
      // default 0..0, the second would let 0 through. RS232CONFIG takes 0..7 or 128..135, so 100
      // is refused.
      return (v >= info.low && v <= info.high) || (v >= info.low2 && v <= info.high2);
    }
    case Rule::FloatRange: {
      // Written so that NaN fails too.
      const auto v = Load<float>(host_value);
      return v >= static_cast<float>(info.low) && v <= static_cast<float>(info.high);
    }
  }
  return false;
}

void* ValueIn(RegisterImage& image, const RegisterInfo& info) {
  return Bytes(image) + info.value;
}
const void* ValueIn(const RegisterImage& image, const RegisterInfo& info) {
  return Bytes(image) + info.value;
}
bool& MarkIn(RegisterImage& image, uint16_t mark) {
  // The mark must be a real offset; callers compare it with kNoField first, since that value would
  // point 65535 bytes into the image.
  return *reinterpret_cast<bool*>(Bytes(image) + mark);
}
bool MarkIn(const RegisterImage& image, uint16_t mark) {
  return Load<bool>(Bytes(image) + mark);
}

void EncodeRegister(const RegisterInfo& info, const RegisterImage& values, uint8_t* out) {
  const uint8_t* host = static_cast<const uint8_t*>(ValueIn(values, info));
  auto integer = [&](int k) { return Load<int32_t>(host + 4 * k); };
  switch (info.encoding) {
    case Encoding::None:
      break;
    case Encoding::TypeWords:
      Put16(out, static_cast<uint16_t>(integer(0)));
      Put16(out + 2, static_cast<uint16_t>(integer(1)));
      break;
    case Encoding::Version: {
      const VersionValue v{integer(0), integer(1), integer(2), integer(3)};
      // With both leading bytes zero, minor gets a full 16-bit word: major 2, minor 300 is sent as
      // 0, 2 and the word 300. Otherwise each part gets one byte, and 300 would be cut to 44.
      if (v.byte0 == 0 && v.byte1 == 0) {
        out[0] = 0;
        out[1] = static_cast<uint8_t>(v.major);
        Put16(out + 2, static_cast<uint16_t>(v.minor));
      } else {
        const uint8_t bytes[4] = {static_cast<uint8_t>(v.byte0), static_cast<uint8_t>(v.byte1),
                                  static_cast<uint8_t>(v.major), static_cast<uint8_t>(v.minor)};
        std::memcpy(out, bytes, 4);
      }
      break;
    }
    case Encoding::Fixed16_16:
      EncodeFixed(Load<float>(host), out);
      break;
    case Encoding::Flags32:
      EncodeFlags32(host, out);
      break;
    case Encoding::Int32:
      Put32(out, static_cast<uint32_t>(integer(0)));
      break;
    case Encoding::IntPerByte:
      // The low byte of each integer.
      for (int k = 0; k < info.length; ++k) out[k] = static_cast<uint8_t>(integer(k) & 0xFF);
      break;
    case Encoding::RawBytes:
      std::memcpy(out, host, static_cast<size_t>(info.length));
      break;
    case Encoding::Flags16:
      EncodeFlags16(host, out);
      break;
  }
}

// Reads info.length bytes from `in`, so the caller first makes sure the frame holds them, as
// ReceivedDataAnalyse does.
void DecodeRegister(const RegisterInfo& info, const uint8_t* in, RegisterImage& image) {
  uint8_t* host = static_cast<uint8_t*>(ValueIn(image, info));
  switch (info.encoding) {
    case Encoding::None:
      break;
    case Encoding::TypeWords: {
      const TypeValue v = DecodeType(in);
      Store(host, v.type);
      Store(host + 4, v.model);
      break;
    }
    case Encoding::Version: {
      const VersionValue v = DecodeVersion(in);
      // The host record starts with major, where the row's offset points, and the two leading
      // bytes come last.
      const int32_t parts[4] = {v.major, v.minor, v.byte0, v.byte1};
      std::memcpy(host, parts, sizeof parts);
      break;
    }
    case Encoding::Fixed16_16:
      Store(host, DecodeFixed(in));
      break;
    case Encoding::Flags32:
      DecodeFlags32(in, host);
      break;
    case Encoding::Int32:
      // The host integer is signed: a count of 0xFFFFFFFF on the wire is stored as -1.
      Store(host, static_cast<int32_t>(Get32(in)));
      break;
    case Encoding::IntPerByte:
      for (int k = 0; k < info.length; ++k) Store(host + 4 * k, int32_t{in[k]});
      break;
    case Encoding::RawBytes:
      std::memcpy(host, in, static_cast<size_t>(info.length));
      break;
    case Encoding::Flags16:
      DecodeFlags16(in, host);
      break;
  }
}

}  // namespace wire
