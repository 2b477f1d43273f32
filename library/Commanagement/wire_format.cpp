#include "Commanagement/wire_format.h"

#include <algorithm>
#include <cmath>

namespace wire {

uint16_t ComputeChecksum(const uint8_t* bytes, int count) {
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t inverted = bytes[i] ^ 0xFFu;
    sum += (i % 2 == 0) ? (inverted << 8) : inverted;
  }
  if (count > 0 && count % 2 != 0) sum += 0xFF;  // the missing low byte, complemented
  // Two folds are needed, since the first can carry again. Header 00 21 00 00 00 00 sums to
  // 0x2FFDC, which folds to 0xFFDE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(sum);
}

void AppendChecksum(uint8_t* bytes, int count) {
  Put16(bytes + count, ComputeChecksum(bytes, count));
}

bool FrameChecksumValid(const uint8_t* frame, int payload_length) {
  // The caller must already hold payload_length + 8 bytes, as the checksum is read just behind the
  // payload.
  const int covered = kHeaderSize + payload_length;
  return ComputeChecksum(frame, covered) == Get16(frame + covered);
}

std::vector<uint8_t> BuildFrame(uint16_t code, uint16_t ask_id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(kHeaderSize + payload.size() + kChecksumSize);
  Put16(frame.data(), code);
  Put16(frame.data() + 2, ask_id);
  Put16(frame.data() + 4, static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  AppendChecksum(frame.data(), static_cast<int>(kHeaderSize + payload.size()));
  return frame;
}

void EncodeFixed(float value, uint8_t out[4]) {
  // Out-of-range values saturate instead of invoking an undefined conversion.
  const double scaled = static_cast<double>(value) * 65536.0;
  int32_t n = 0;
  // NaN fails both comparisons below and would reach the cast, so it is tested first.
  if (std::isnan(scaled)) {
    n = 0;
  } else if (scaled >= 2147483647.0) {
    n = INT32_MAX;
  } else if (scaled <= -2147483648.0) {
    n = INT32_MIN;
  } else {
    // 1.5 becomes 98304, sent as 00 01 80 00.
    n = static_cast<int32_t>(scaled);  // truncates toward zero
  }
  Put32(out, static_cast<uint32_t>(n));
}

float DecodeFixed(const uint8_t in[4]) {
  const auto n = static_cast<int32_t>(Get32(in));
  // Through a float in memory: 32-bit x86 computes in the x87 registers, whose 64-bit
  // mantissa holds every n exactly, and would return that (no float, unequal to the
  // nearest one) as the result. The store rounds it as SSE does on 64-bit.
  const volatile float value = static_cast<float>(n) * (1.0f / 65536.0f);
  return value;
}

void EncodeFlags32(const uint8_t flags[32], uint8_t out[4]) {
  uint32_t word = 0;
  // Only the lowest bit counts: a host byte of 2 gives 0 here but 1 in EncodeFlags16.
  for (int k = 0; k < 32; ++k) word |= uint32_t{flags[k] & 1u} << k;
  Put32(out, word);
}

void DecodeFlags32(const uint8_t in[4], uint8_t flags[32]) {
  const uint32_t word = Get32(in);
  for (int k = 0; k < 32; ++k) flags[k] = static_cast<uint8_t>((word >> k) & 1u);
}

void EncodeFlags16(const uint8_t flags[16], uint8_t out[2]) {
  uint16_t word = 0;
  for (int k = 0; k < 16; ++k)
    if (flags[k] != 0) word = static_cast<uint16_t>(word | (1u << k));
  Put16(out, word);
}

void DecodeFlags16(const uint8_t in[2], uint8_t flags[16]) {
  const uint16_t word = Get16(in);
  for (int k = 0; k < 16; ++k) flags[k] = static_cast<uint8_t>((word >> k) & 1u);
}

TypeValue DecodeType(const uint8_t in[4]) {
  return TypeValue{Get16(in), Get16(in + 2)};
}

VersionValue DecodeVersion(const uint8_t in[4]) {
  // The first byte selects the layout: 00 02 00 05 and 01 04 02 05 both give version 2.5, the
  // second with byte0 1 and byte1 4.
  if (in[0] == 0) return VersionValue{in[1], Get16(in + 2), 0, 0};
  return VersionValue{in[2], in[3], in[0], in[1]};
}

}  // namespace wire
