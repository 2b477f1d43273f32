/*
 * Plays an I2C bus with three devices behind one entry point. Transact checks the request's shape,
 * hands the written bytes and read count to the addressed device, and puts a status byte before
 * what the device appends. Read positions and EEPROM contents persist between transactions, so a
 * write can set the position for a later read.
 */
#include "i2c_bus.h"

#include <cmath>
#include <numbers>

namespace brivex::sim {

I2cBus::I2cBus(const std::array<uint8_t, 6>& mac) : start_(std::chrono::steady_clock::now()) {
  const uint8_t head[] = {'B', 'R', 'V', 'X', 0x00, 0x01};
  std::copy(std::begin(head), std::end(head), id_rom_.begin());
  std::copy(mac.begin(), mac.end(), id_rom_.begin() + 6);
  eeprom_.fill(0xFF);  // erased
}

std::vector<uint8_t> I2cBus::Transact(std::span<const uint8_t> request) {
  if (request.size() < 3) return {kStatusMalformed};
  const uint8_t device = request[0];
  const size_t w = request[1];
  // The size must match exactly: {0x50, 1, 0x10, 4} has w = 1 and 3 + 1 = 4 bytes, and r = 4 is
  // its last byte.
  if (request.size() != 3 + w) return {kStatusMalformed};
  const int r = request[2 + w];
  if (device > 0x7F || r > 179) return {kStatusMalformed};
  const auto written = request.subspan(2, w);

  std::vector<uint8_t> out{kStatusOk};
  bool acked = true;
  switch (device) {
    case kIdChip:
      acked = IdChip(written, r, &out);
      break;
    case kEeprom:
      acked = Eeprom(written, r, &out);
      break;
    case kTemperature:
      Temperature(r, &out);
      break;
    default:
      acked = false;
  }
  if (!acked) out.assign(1 + static_cast<size_t>(r), 0xFF), out[0] = kStatusNack;
  return out;
}

std::vector<uint8_t> I2cBus::Scan() const {
  return {kIdChip, kTemperature, kEeprom};
}

bool I2cBus::IdChip(std::span<const uint8_t> written, int r, std::vector<uint8_t>* out) {
  if (written.size() > 1) return false;  // read-only: data bytes are refused
  if (written.size() == 1) id_position_ = written[0];
  // Reads wrap at 16: from position 14, four bytes come from 14, 15, 0 and 1, and the position is
  // left at 2.
  for (int i = 0; i < r; ++i) out->push_back(id_rom_[id_position_++ % id_rom_.size()]);
  id_position_ = static_cast<uint8_t>(id_position_ % id_rom_.size());
  return true;
}

bool I2cBus::Eeprom(std::span<const uint8_t> written, int r, std::vector<uint8_t>* out) {
  if (!written.empty()) {
    eeprom_position_ = written[0];
    // The uint8_t index wraps by itself: three data bytes written at 254 land at 254, 255 and 0.
    for (size_t i = 1; i < written.size(); ++i) eeprom_[eeprom_position_++] = written[i];
  }
  for (int i = 0; i < r; ++i) out->push_back(eeprom_[eeprom_position_++]);
  return true;
}

void I2cBus::Temperature(int r, std::vector<uint8_t>* out) const {
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double celsius = 25.5 + 0.5 * std::sin(2 * std::numbers::pi * t / 30.0);
  // 25.5 degrees gives 6528, sent as 0x19 0x80; longer reads repeat that one sample.
  const auto raw = static_cast<uint16_t>(static_cast<int16_t>(std::lround(celsius * 256)));
  for (int i = 0; i < r; ++i) out->push_back(static_cast<uint8_t>(i % 2 == 0 ? raw >> 8 : raw));
}

}  // namespace brivex::sim
