/*
 * Turns one request frame into the bytes the module sends back. AnswerMainFrame chooses by request
 * code, lets the helpers read or write the register state or the I2C bus do its transaction, and
 * wraps the result in a frame. Faults that alter items act before the frame is built, the checksum
 * fault after it. ReadAnswer uses the same item reader, so UDP and main-port answers lay out
 * registers alike.
 */
#include "frame_answers.h"

#include "Commanagement/wire_format.h"

namespace brivex::sim {
namespace {

constexpr int kLargestFrameHeld = 712;  // payload bytes the library can hold

// An item is the address byte followed directly by the register's bytes, with no length between
// them.
std::vector<uint8_t> ReadItems(std::span<const uint8_t> addresses, const ModuleState& state,
                               bool foreign_type) {
  std::vector<uint8_t> items;
  for (uint8_t a : addresses) {
    const std::vector<uint8_t> value = state.Read(a, foreign_type);
    if (value.empty()) continue;
    items.push_back(a);
    items.insert(items.end(), value.begin(), value.end());
  }
  return items;
}

// Applies the write items in order. An unknown address ends the frame, since its data
// length is unknown; read-only registers are skipped over by their length.
std::vector<uint8_t> ApplyWrites(std::span<const uint8_t> payload, ModuleState& state,
                                 bool* reset) {
  std::vector<uint8_t> done;
  size_t p = 0;
  while (p < payload.size()) {
    const uint8_t a = payload[p++];
    const wire::RegisterInfo* info = wire::FindRegister(a);
    // The length is checked first because state.Write copies info->length bytes without knowing
    // where the payload ends. A truncated last item ends the frame and is not listed as done.
    if (info == nullptr || p + static_cast<size_t>(info->length) > payload.size()) break;
    if (info->access == wire::Access::Command) {
      if (state.Command(a)) *reset = true;
      done.push_back(a);
    } else if (state.Write(a, payload.data() + p)) {
      done.push_back(a);
    }
    // Commands and refused writes advance by the table length too, or the next address would be
    // taken from inside this item's data.
    p += static_cast<size_t>(info->length);
  }
  return done;
}

}  // namespace

std::vector<uint8_t> ReadAnswer(std::span<const uint8_t> addresses, const ModuleState& state,
                                bool foreign_type) {
  return wire::BuildFrame(wire::kReadAnswer, 0, ReadItems(addresses, state, foreign_type));
}

MainAnswer AnswerMainFrame(std::span<const uint8_t> frame, ModuleState& state, I2cBus& bus,
                           const Faults& faults) {
  const uint16_t code = wire::Get16(frame.data());
  const uint16_t ask_id = wire::Get16(frame.data() + 2);
  const auto payload = frame.subspan(wire::kHeaderSize, frame.size() - wire::kHeaderSize - 2);
  MainAnswer answer;
  switch (code) {
    case wire::kReadRequest: {
      std::vector<uint8_t> items = ReadItems(payload, state, faults.foreign_type);
      if (faults.unknown_register) {
        // After the first item, so that something decodes before it and something after.
        const size_t at = items.empty() ? 0 : 1 + static_cast<size_t>(wire::RegisterSize(items[0]));
        const uint8_t unknown[] = {9, 0, 0, 0, 0};
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::begin(unknown),
                     std::end(unknown));
      }
      if (faults.oversized_frame) {
        // Well-formed TCPTIMEOUT items until the payload no longer fits the library's buffer.
        const std::vector<uint8_t> value = state.Read(wire::TCPTIMEOUT, false);
        // Each turn adds at least the address byte, so the loop ends, with 713 payload bytes or
        // more.
        while (items.size() <= kLargestFrameHeld) {
          items.push_back(wire::TCPTIMEOUT);
          items.insert(items.end(), value.begin(), value.end());
        }
      }
      answer.bytes = wire::BuildFrame(wire::kReadAnswer, 0, items);
      break;
    }
    case wire::kWriteRequest:
      answer.bytes =
          wire::BuildFrame(wire::kWriteRequest, 0, ApplyWrites(payload, state, &answer.reset));
      break;
    case wire::kI2CRequest:
      answer.bytes = wire::BuildFrame(wire::kI2CAnswer, ask_id, bus.Transact(payload));
      break;
    case wire::kI2CScanRequest:
      answer.bytes = wire::BuildFrame(wire::kI2CScanAnswer, 0, bus.Scan());
      break;
    default:
      // Leaves before the checksum fault below, whose back() needs a non-empty vector.
      return answer;
  }
  if (faults.corrupt_checksum) answer.bytes.back() ^= 0x5A;
  return answer;
}

}  // namespace brivex::sim
