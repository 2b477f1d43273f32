// Decoding of read answers into Registers, and the marks of Registers that a build and
// a new cycle set or clear (event thread). Every register is decoded by its row of the
// register table.
#include "Commanagement/Commanagement.h"
#include "Commanagement/wire_format.h"
#include "Globalfunctions/error_log.h"

void CComManagement::ApplyPendingMarks() {
  RegisterMarks marks;
  if (!PendingMarks.Take(&marks)) return;
  for (const wire::RegisterInfo& info : wire::kRegisterTable) {
    if (info.written != wire::kNoField)
      wire::MarkIn(Registers, info.written) = marks.Written[info.address];
  }
  Registers.I2CReceived = false;
  Registers.ScanReceived = false;
}

void CComManagement::ClearReceivedMarks(bool with_i2c_and_scan) {
  for (const wire::RegisterInfo& info : wire::kRegisterTable) {
    if (info.received != wire::kNoField) wire::MarkIn(Registers, info.received) = false;
  }
  if (with_i2c_and_scan) {
    Registers.I2CReceived = false;
    Registers.ScanReceived = false;
  }
}

bool CComManagement::ReceivedDataAnalyse() {
  int32_t p = wire::kHeaderSize;
  while (p < FrameLength) {
    const wire::RegisterInfo* info = wire::FindRegister(FrameBuffer[p]);
    // The commands have no data and are never answered.
    if (info == nullptr || info->received == wire::kNoField) {
      MalformedLog.Report("Register address of received data unknown\t(ReceivedDataAnalyse)",
                          IPAddressText());
      return false;
    }
    if (p + 1 + info->length > FrameLength) {
      MalformedLog.Report(
          "Register item runs past the end of the received frame\t(ReceivedDataAnalyse)",
          IPAddressText());
      return false;
    }
    wire::DecodeRegister(*info, FrameBuffer + p + 1, Registers);
    wire::MarkIn(Registers, info->received) = true;
    p += 1 + info->length;
  }
  return true;
}
