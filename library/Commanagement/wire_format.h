// The main-port wire format: frames, checksum and value encodings; the register map
// itself is register_table.h.
// Shared by the request builders, the receive path, the UDP services and the simulator.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Commanagement/register_table.h"

namespace wire {

// Function codes.
inline constexpr uint16_t kReadRequest = 0x0021;
inline constexpr uint16_t kWriteRequest = 0x0022;
inline constexpr uint16_t kReadAnswer = 0x0023;
inline constexpr uint16_t kI2CScanRequest = 0x0005;
inline constexpr uint16_t kI2CScanAnswer = 0x0006;
inline constexpr uint16_t kI2CRequest = 0x0007;
inline constexpr uint16_t kI2CAnswer = 0x0008;
inline constexpr uint16_t kIPChangeRequest = 0x002A;  // UDP only

inline constexpr int kHeaderSize = 6;
inline constexpr int kChecksumSize = 2;
inline constexpr int kSlotSize = 180;  // one TCP send of request frames
inline constexpr int kMaxI2CData = 180;
// The longest I2C transaction a request can carry: its whole frame must fit in one slot.
inline constexpr int kMaxI2CRequestData = kSlotSize - kHeaderSize - kChecksumSize;
inline constexpr int kMaxScanData = 127;

// 16-bit one's-complement sum of the complemented big-endian words, no final complement.
uint16_t ComputeChecksum(const uint8_t* bytes, int count);
// Writes the checksum of bytes[0..count) at bytes[count] (high) and bytes[count+1].
void AppendChecksum(uint8_t* bytes, int count);
// True when the frame at `frame` (header + payload + checksum) carries a good checksum.
bool FrameChecksumValid(const uint8_t* frame, int payload_length);

// A whole frame: header (code, AskID, payload length), payload, checksum.
std::vector<uint8_t> BuildFrame(uint16_t code, uint16_t ask_id, std::span<const uint8_t> payload);

// Big-endian helpers.
inline uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Signed 16.16 fixed point: writing truncates toward zero, reading is exact to the
// nearest float.
void EncodeFixed(float value, uint8_t out[4]);
float DecodeFixed(const uint8_t in[4]);
// 32-bit flag word: host byte k (lowest bit) <-> bit k.
void EncodeFlags32(const uint8_t flags[32], uint8_t out[4]);
void DecodeFlags32(const uint8_t in[4], uint8_t flags[32]);
// 16-bit flag word: host byte k (nonzero) <-> bit k.
void EncodeFlags16(const uint8_t flags[16], uint8_t out[2]);
void DecodeFlags16(const uint8_t in[2], uint8_t flags[16]);

struct TypeValue {
  int32_t type;
  int32_t model;
};
TypeValue DecodeType(const uint8_t in[4]);
struct VersionValue {
  int32_t major, minor, byte0, byte1;
};
VersionValue DecodeVersion(const uint8_t in[4]);

}  // namespace wire
