// The simulated module's I2C bus and its devices.
//
// Transaction request (the payload of a 0x0007 frame):
//   byte 0      7-bit device address
//   byte 1      w, the number of bytes to write
//   w bytes     written to the device
//   1 byte      r, the number of bytes to read (at most 179)
// Answer (the payload of the 0x0008 frame): a status byte, then r bytes.
//   status 0 ok; 1 no device or the device refused (the r bytes are then 0xFF);
//   2 malformed request (no data bytes follow).
//
// Devices: 0x20 a 16-byte read-only identification chip ("BRVX", revision 00 01, the
// module's MAC, 4 zero bytes; one written byte sets the read position); 0x48 a
// temperature sensor (2 bytes, signed, 1/256 degC, high byte first; written bytes are
// ignored); 0x50 a 256-byte EEPROM (first written byte = memory address, further bytes
// are stored from there; reads continue from the current address; both wrap at 256).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace brivex::sim {

class I2cBus {
 public:
  static constexpr uint8_t kIdChip = 0x20;
  static constexpr uint8_t kTemperature = 0x48;
  static constexpr uint8_t kEeprom = 0x50;
  static constexpr uint8_t kStatusOk = 0, kStatusNack = 1, kStatusMalformed = 2;

  explicit I2cBus(const std::array<uint8_t, 6>& mac);

  std::vector<uint8_t> Transact(std::span<const uint8_t> request);
  // Addresses of the devices present, ascending.
  std::vector<uint8_t> Scan() const;

 private:
  bool IdChip(std::span<const uint8_t> written, int r, std::vector<uint8_t>* out);
  bool Eeprom(std::span<const uint8_t> written, int r, std::vector<uint8_t>* out);
  void Temperature(int r, std::vector<uint8_t>* out) const;

  std::array<uint8_t, 16> id_rom_{};
  uint8_t id_position_ = 0;
  std::array<uint8_t, 256> eeprom_{};
  uint8_t eeprom_position_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace brivex::sim
