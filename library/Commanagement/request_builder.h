// CRequestBuilder: the request slots of one connection and the state of the build that
// fills them from the request marks: frames packed in 180-byte slots, each slot sent
// with one transport send and answered before the next one goes. Only the holder of the
// send token touches it (a build fills the slots, the exchange's sends read them), so it
// has no lock of its own; its owner keeps it GUARDED_BY the token. A build reads the
// marks under their lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Commanagement/exchange.h"
#include "Commanagement/pending_marks.h"
#include "Commanagement/request_set.h"
#include "Commanagement/wire_format.h"

class CRequestBuilder {
 public:
  static constexpr int kSlotSize = wire::kSlotSize;
  // Two slots carry every request of the register map; the extra ones carry what the
  // two cannot (all reads, writes and an I2C transaction together) instead of dropping it.
  static constexpr int kMaxSlots = CExchange::kMaxSlots;

  CRequestBuilder() = default;
  CRequestBuilder(const CRequestBuilder&) = delete;
  CRequestBuilder& operator=(const CRequestBuilder&) = delete;

  // Builds what is asked on demand and clears those marks; the repetitive build reads
  // the polled set. Both publish the build's Sent/Written marks to `pending`. False (no
  // slot filled) when the request needs more than kMaxSlots slots. A refused I2C
  // transaction leaves its log text in *refusal; the rest still goes out.
  bool BuildOnDemand(CRequestMarks& marks, CPendingMarks& pending, std::string* refusal);
  bool BuildRepetitive(CRequestMarks& marks, CPendingMarks& pending, std::string* refusal);

  // The slots of the last build.
  int32_t Slots() const { return NbPacketToSend; }
  const uint8_t* Slot(int32_t index) const { return PacketToSend[index]; }
  int32_t SlotLength(int32_t index) const { return PacketLength[index]; }
  int32_t FramesInSlot(int32_t index) const;  // request frames packed in a built slot

 private:
  void StartBuild();
  bool OpenSlot(uint16_t function_code);
  void CloseFrame(int32_t payload_length);
  void AddReadItem(int address);
  void AddWriteItem(int address);
  void AppendWriteByte(uint8_t value);
  bool AddI2CFrame(const I2CTransaction& transaction);

  // NbPacketToSend is what the last build filled; what the outstanding exchange has sent
  // is kept by the exchange.
  uint8_t PacketToSend[kMaxSlots][kSlotSize] = {};
  int32_t PacketLength[kMaxSlots] = {};
  std::atomic<int32_t> NbPacketToSend{0};

  // The build in progress.
  int32_t PacketPos = 0;
  int32_t NbReadRegister = 0;
  int32_t NbWriteByte = 0;
  int32_t NextPos = 0;
  int32_t ReplyLength = 0;
  uint8_t* CurrentPacket = PacketToSend[0];
  int32_t FrameStart = 0;
  RegisterMarks BuildMarks = {};
  bool BuildOverflow = false;  // a frame needed more than kMaxSlots slots
};
