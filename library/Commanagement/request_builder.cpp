// The request builders: turn the request marks into frames packed in 180-byte slots,
// each slot sent with one transport send and answered before the next one goes.
#include "Commanagement/request_builder.h"

#include <cstring>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Commanagement/wire_format.h"
#include "Globalfunctions/error_log.h"

namespace {

// The limit applies both to the bytes of a request slot and, through ReplyLength, to the answer
// expected for it.
constexpr int kSlot = CRequestBuilder::kSlotSize;
// Expected answer of a scan: header, checksum and the largest result.
constexpr int kScanReplyLength = 8 + wire::kMaxScanData;

bool Readable(const wire::RegisterInfo& info) {
  return info.access != wire::Access::Command;
}

std::string I2CRefusal(int32_t length, const char* routine) {
  return "I2C transaction of " + std::to_string(length) + " bytes does not fit in one request of " +
         std::to_string(kSlot) + " bytes\t(" + routine + ")";
}

}  // namespace

// Resets the counters and lengths but not the slot bytes, so only bytes below a recorded
// PacketLength have meaning. CurrentPacket points at slot 0 while NbPacketToSend is 0: a first
// frame may be written there without OpenSlot, provided the caller then sets NbPacketToSend to 1.
void CRequestBuilder::StartBuild() {
  BuildMarks = {};
  BuildOverflow = false;
  PacketPos = 0;
  NbReadRegister = 0;
  NbWriteByte = 0;
  NbPacketToSend = 0;
  ReplyLength = 0;
  NextPos = 0;
  FrameStart = 0;
  CurrentPacket = PacketToSend[0];
  for (int32_t& length : PacketLength) length = 0;
}

// Starts a frame with this function code at the beginning of the next free slot.
bool CRequestBuilder::OpenSlot(uint16_t function_code) {
  // NbPacketToSend is both the number of slots in use and the index of the next free one. Once
  // kMaxSlots are in use, the flag set below turns the later item steps into no-ops.
  int32_t index = NbPacketToSend;
  if (index >= kMaxSlots) {
    BuildOverflow = true;
    return false;
  }
  CurrentPacket = PacketToSend[index];
  wire::Put16(CurrentPacket, function_code);
  wire::Put16(CurrentPacket + 2, 0);
  wire::Put16(CurrentPacket + 4, 0);
  PacketPos = 6;
  // Callers may have set FrameStart to the end of the former slot; a frame opened here begins at
  // byte 0, and the offsets used to close it must follow.
  FrameStart = 0;
  NbPacketToSend = index + 1;
  return true;
}

// Finishes the frame at FrameStart. The length is stored first because the checksum covers the
// header too. A read of three addresses in a fresh slot has PacketPos 9: the checksum takes bytes
// 9 and 10, and PacketPos becomes 11, where another frame can start.
void CRequestBuilder::CloseFrame(int32_t payload_length) {
  wire::Put16(CurrentPacket + FrameStart + 4, static_cast<uint16_t>(payload_length));
  wire::AppendChecksum(CurrentPacket + FrameStart, PacketPos - FrameStart);
  PacketPos += 2;
}

void CRequestBuilder::AddReadItem(int address) {
  if (BuildOverflow) return;
  NextPos = PacketPos + 3;
  // The answer is budgeted as well as the request. From 8, registers of size 4 add 5 each: 34 of
  // them reach 178, and the 35th, at 183, goes to a new slot.
  ReplyLength += wire::RegisterSize(address) + 1;
  if (NextPos > kSlot || ReplyLength > kSlot) {
    // An address takes one byte, so the item count is also the payload length. A read frame comes
    // first in its slot, so no FrameStart is needed.
    wire::Put16(CurrentPacket + 4, static_cast<uint16_t>(NbReadRegister));
    wire::AppendChecksum(CurrentPacket, PacketPos);
    // AppendChecksum does not move PacketPos, hence the 2 added here.
    PacketLength[NbPacketToSend - 1] = PacketPos + 2;
    if (!OpenSlot(wire::kReadRequest)) return;
    ReplyLength = 6;
    NbReadRegister = 0;
  }
  CurrentPacket[PacketPos++] = static_cast<uint8_t>(address);
  ++NbReadRegister;
}

void CRequestBuilder::AddWriteItem(int address) {
  if (BuildOverflow) return;
  // Reserves address, data and checksum together, so an item is not split between slots. With size
  // 4, PacketPos 173 gives exactly 180 and fits; 174 moves the item to the next slot.
  NextPos = PacketPos + wire::RegisterSize(address) + 3;
  if (NextPos > kSlot || ReplyLength > kSlot) {
    // Closes the write frame in progress, even empty, and goes on in the next slot.
    wire::Put16(CurrentPacket + FrameStart + 4, static_cast<uint16_t>(NbWriteByte));
    // The write frame may sit behind a read frame, so its checksum starts at FrameStart, not at
    // the slot's first byte.
    wire::AppendChecksum(CurrentPacket + FrameStart, PacketPos - FrameStart);
    PacketLength[NbPacketToSend - 1] = PacketPos + 2;
    if (!OpenSlot(wire::kWriteRequest)) return;
    NbWriteByte = 0;
    ReplyLength = 6;
  }
  CurrentPacket[PacketPos++] = static_cast<uint8_t>(address);
  ++NbWriteByte;
}

void CRequestBuilder::AppendWriteByte(uint8_t value) {
  // AddWriteItem has made room for the data and the checksum; the test only guards
  // against an item that could not be opened.
  if (BuildOverflow || PacketPos + 3 > kSlot) return;
  CurrentPacket[PacketPos++] = value;
  ++NbWriteByte;
}

// One I2C transaction frame, behind what the current slot holds or in the next one.
// False when the frame cannot fit in any slot; nothing is written then.
bool CRequestBuilder::AddI2CFrame(const I2CTransaction& transaction) {
  const int32_t length = transaction.Length;
  // The limit is 180 - 6 - 2 = 172 bytes, so an accepted transaction always fits in an empty slot.
  if (length < 0 || length > wire::kMaxI2CRequestData) return false;
  // True only means "not refused": running out of slots is reported through BuildOverflow.
  if (BuildOverflow) return true;
  FrameStart = PacketPos;
  if (PacketPos == 0) NbPacketToSend = 1;
  // Behind an 11-byte frame, 161 data bytes still share the slot (11 + 161 + 8 = 180); 162 open
  // the next one.
  if (PacketPos + length + 8 > kSlot) {
    if (!OpenSlot(wire::kI2CRequest)) return true;
  } else {
    wire::Put16(CurrentPacket + PacketPos, wire::kI2CRequest);
    PacketPos += 6;
  }
  // Both branches leave PacketPos just after the header; the AskID goes in here and the length in
  // CloseFrame.
  wire::Put16(CurrentPacket + FrameStart + 2, static_cast<uint16_t>(transaction.AskID));
  std::memcpy(CurrentPacket + PacketPos, transaction.Data, static_cast<size_t>(length));
  PacketPos += length;
  CloseFrame(length);
  PacketLength[NbPacketToSend - 1] = PacketPos;
  return true;
}

// Lays the frames out in a fixed order: reads, writes, I2C, scan. Each one continues the current
// slot if it fits, using the PacketPos left by the one before.
bool CRequestBuilder::BuildOnDemand(CRequestMarks& marks, CPendingMarks& pending,
                                    std::string* refusal) {
  bool built = false;
  {
    platform::MutexLock lock(marks.Lock());
    StartBuild();

    if (marks.ReadAsked()) {
      OpenSlot(wire::kReadRequest);
      ReplyLength = 8;
      for (const wire::RegisterInfo& info : wire::kRegisterTable) {
        if (Readable(info) && marks.ReadMarked(info.address)) AddReadItem(info.address);
      }
      if (!BuildOverflow) CloseFrame(NbReadRegister);
    }
    // With a write asked, the length is recorded after the write frame instead, as that frame can
    // share this slot.
    if (!marks.WriteAsked() && PacketPos > 0) PacketLength[NbPacketToSend - 1] = PacketPos;

    if (marks.WriteAsked() && !BuildOverflow) {
      FrameStart = PacketPos;
      if (PacketPos == 0) NbPacketToSend = 1;
      // Eight bytes are a header and a checksum, so even an empty frame can be closed in this
      // slot, as AddWriteItem may do for its first item.
      if (PacketPos + 8 > kSlot) {
        OpenSlot(wire::kWriteRequest);
      } else {
        wire::Put16(CurrentPacket + FrameStart, wire::kWriteRequest);
        wire::Put16(CurrentPacket + FrameStart + 2, 0);
        wire::Put16(CurrentPacket + FrameStart + 4, 0);
        PacketPos = FrameStart + 6;
      }
      // If the reads have brought ReplyLength to 178, this makes 186, and the first write item
      // goes to a new slot.
      ReplyLength += 8;
      // The commands first, then the register writes, each group in address order.
      for (wire::Access access : {wire::Access::Command, wire::Access::ReadWrite}) {
        for (const wire::RegisterInfo& info : wire::kRegisterTable) {
          if (info.access != access || !marks.WriteMarked(info.address)) continue;
          AddWriteItem(info.address);
          uint8_t data[wire::kMaxDataLength] = {};
          wire::EncodeRegister(info, marks.WriteValues(), data);
          for (int k = 0; k < info.length; ++k) AppendWriteByte(data[k]);
          BuildMarks.Written[info.address] = true;
        }
      }
      if (!BuildOverflow) {
        CloseFrame(NbWriteByte);
        PacketLength[NbPacketToSend - 1] = PacketPos;
      }
    }
    const I2CTransaction* i2c = marks.I2CAsked(false);
    if (i2c != nullptr && !AddI2CFrame(*i2c))
      *refusal = I2CRefusal(i2c->Length, "FillPacketToSend");

    if (marks.ScanAsked() && !BuildOverflow) {
      FrameStart = PacketPos;
      if (PacketPos == 0) NbPacketToSend = 1;
      ReplyLength += kScanReplyLength;
      bool placed = true;
      // The scan counts for 8 + 127 = 135 answer bytes, so it joins a slot only if at most 45 are
      // already expected there.
      if (PacketPos + 8 > kSlot || ReplyLength > kSlot) {
        placed = OpenSlot(wire::kI2CScanRequest);
      } else {
        wire::Put16(CurrentPacket + PacketPos, wire::kI2CScanRequest);
        wire::Put16(CurrentPacket + PacketPos + 2, 0);
        wire::Put16(CurrentPacket + PacketPos + 4, 0);
        PacketPos += 6;
      }
      if (placed) {
        // A scan has no payload and its length field is already 0, so only the checksum remains to
        // be added.
        wire::AppendChecksum(CurrentPacket + FrameStart, PacketPos - FrameStart);
        PacketPos += 2;
        PacketLength[NbPacketToSend - 1] = PacketPos;
      }
    }

    // Everything asked has been consumed, carried or refused.
    marks.ClearOnDemand();

    built = !BuildOverflow;
    // Slots may have been filled before the overflow; a count of 0 keeps Slots() from offering a
    // partial request.
    if (!built) NbPacketToSend = 0;
    pending.Publish(BuildMarks);
  }
  return built;
}

bool CRequestBuilder::BuildRepetitive(CRequestMarks& marks, CPendingMarks& pending,
                                      std::string* refusal) {
  bool built = false;
  {
    platform::MutexLock lock(marks.Lock());
    StartBuild();
    if (marks.RepetitiveAsked()) {
      OpenSlot(wire::kReadRequest);
      ReplyLength = 8;
      for (uint8_t address : wire::kPolledAddresses) {
        if (marks.RepetitiveMarked(address)) AddReadItem(address);
      }
      if (!BuildOverflow) {
        CloseFrame(NbReadRegister);
        PacketLength[NbPacketToSend - 1] = PacketPos;
      }
    }
    const I2CTransaction* i2c = marks.I2CAsked(true);
    if (i2c != nullptr && !AddI2CFrame(*i2c)) {
      *refusal = I2CRefusal(i2c->Length, "FillPacketToSendContinuous");
      marks.DropRepetitiveI2C();
    }
    // True with nothing asked as well, so a caller must look at Slots() to know whether there is
    // anything to send.
    built = !BuildOverflow;
    if (!built) NbPacketToSend = 0;
    pending.Publish(BuildMarks);
  }
  return built;
}

int32_t CRequestBuilder::FramesInSlot(int32_t index) const {
  // The builders pack whole frames back to back; each carries its length.
  const uint8_t* slot = PacketToSend[index];
  const int32_t length = PacketLength[index];
  int32_t frames = 0;
  // A slot of 19 bytes holding an 11-byte read and an 8-byte scan moves `at` from 0 to 11 to 19
  // and gives 2; a length of 0 gives 0.
  for (int32_t at = 0; at + wire::kHeaderSize <= length; ++frames) {
    at += wire::kHeaderSize + wire::Get16(slot + at + 4) + wire::kChecksumSize;
  }
  return frames;
}

// --- The connection's builds ---

bool CComManagement::FillPacketToSend() {
  std::string refusal;
  const bool built = builder_.BuildOnDemand(request_marks_, pending_marks_, &refusal);
  // Logged after the build has returned, so the marks' lock is no longer held while the log is
  // written.
  if (!refusal.empty()) WriteErrorLog(refusal, IPAddressText());
  return built;
}

bool CComManagement::FillPacketToSendContinuous() {
  std::string refusal;
  const bool built = builder_.BuildRepetitive(request_marks_, pending_marks_, &refusal);
  if (!refusal.empty()) WriteErrorLog(refusal, IPAddressText());
  return built;
}
