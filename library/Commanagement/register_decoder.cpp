// Decoding of read answers into Registers, and the marks of Registers that a build and
// a new cycle set or clear (event thread). Every register is decoded by its row of the
// register table.
#include "Commanagement/Commanagement.h"
#include "Commanagement/wire_format.h"
#include "Globalfunctions/error_log.h"

void CComManagement::ApplyPendingMarks() {
  RegisterMarks marks;
  if (!pending_marks_.Take(&marks)) return;
  for (const wire::RegisterInfo& info : wire::kRegisterTable) {
    if (info.written != wire::kNoField)
      wire::MarkIn(registers_, info.written) = marks.Written[info.address];
  }
  registers_.I2CReceived = false;
  registers_.ScanReceived = false;
}

void CComManagement::ClearReceivedMarks(bool with_i2c_and_scan) {
  for (const wire::RegisterInfo& info : wire::kRegisterTable) {
    if (info.received != wire::kNoField) wire::MarkIn(registers_, info.received) = false;
  }
  if (with_i2c_and_scan) {
    registers_.I2CReceived = false;
    registers_.ScanReceived = false;
  }
}

bool CComManagement::ReceivedDataAnalyse() {
  const uint8_t* const frame = assembler_.Frame();
  const int32_t frame_length = assembler_.FrameLength();
  int32_t p = wire::kHeaderSize;
  while (p < frame_length) {
    const wire::RegisterInfo* info = wire::FindRegister(frame[p]);
    // The commands have no data and are never answered. A register we do not know has a
    // length we do not know either, so decoding stops there; what came before it is
    // delivered. A newer module may well answer more than was asked: that is no damage.
    if (info == nullptr || info->received == wire::kNoField) {
      faults_.ReportMalformed("Register address of received data unknown\t(ReceivedDataAnalyse)",
                              IPAddressText());
      return true;
    }
    if (p + 1 + info->length > frame_length) {
      faults_.ReportMalformed(
          "Register item runs past the end of the received frame\t(ReceivedDataAnalyse)",
          IPAddressText());
      return false;
    }
    wire::DecodeRegister(*info, frame + p + 1, registers_);
    wire::MarkIn(registers_, info->received) = true;
    p += 1 + info->length;
  }
  return true;
}
