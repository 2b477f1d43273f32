// The receive path, run on the event thread: the transport hooks and the reassembly of
// the main-port byte stream into frames. Read answers are decoded in register_decoder.cpp.
#include <algorithm>
#include <cstring>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Commanagement/wire_format.h"
#include "Globalfunctions/error_log.h"

namespace {

constexpr int kMaxPayload =
    CComManagement::kFrameBufferSize - wire::kHeaderSize - wire::kChecksumSize;

// Payload limit of a frame: what FrameBuffer holds, and for the I2C and scan answers
// what their place in Registers holds.
int PayloadLimit(uint16_t function_code) {
  if (function_code == wire::kI2CAnswer) return wire::kMaxI2CData;
  if (function_code == wire::kI2CScanAnswer) return wire::kMaxScanData;
  return kMaxPayload;
}

}  // namespace

// --- Hooks ---

void CComManagement::MainPortHook(void* context, int32_t /*byte_count*/, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (self == nullptr || sender == nullptr || self->HostDetached) return;
  // The hook reads through the transport that called it: EthernetCom may not be set yet
  // when the first event arrives, and is cleared before the transport goes away.
  int32_t length = CEthernetCom::kReceiveBufferSize;
  sender->GetData(self->ReadEventBytes.get(), &length);
  self->MainPortData(self->ReadEventBytes.get(), length);
}

void CComManagement::RS232Hook(void* context, int32_t /*byte_count*/, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (self == nullptr || sender == nullptr || self->HostDetached) return;
  self->ReadChunkLength = kReadChunkSize;
  sender->GetData(self->ReadChunk, &self->ReadChunkLength);
  if (self->RS232Callback != nullptr) {
    self->RS232Callback(self->RS232UserData, self->ReadChunkLength, self->Handle);
  }
}

void CComManagement::Com_Event(void* context, int32_t state, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (sender == nullptr) {
    WriteErrorLog("Pointer on ethernet communication not valid. ComID = NULL\t(Com_Event)", "0");
    return;
  }
  if (self != nullptr && !self->HostDetached && self->ComEventCallback != nullptr) {
    self->ComEventCallback(self->ComEventUserData, state, self->Handle);
  }
}

void CComManagement::MainPortData(const uint8_t* bytes, int32_t count) {
  ReceivedRawData(bytes, count);
  if (NbPacketSent < NbPacketToSend) {
    HevMultiplePacket.Set();
    return;
  }
  // The answer that ends an exchange started on a host thread gives its token back before
  // the host may send again, so that its next send finds the token free. No sender
  // waits for it: it sets no HevAck, which would end the wait of the next cycle early.
  const bool host_exchange = HostExchange.exchange(0) != 0;
  if (host_exchange) ReleaseHostExchangeShare();
  ReadyToSend = true;
  if (MainPortCallback == nullptr) {
    if (!host_exchange) HevAck.Set();
    return;
  }
  // The host may close this connection from inside its callback: then this object may
  // be gone when the call returns, and only the local flag may be looked at.
  bool destroyed = false;
  {
    std::lock_guard lock(CallbackLock);
    DestroyedWhileInCallback = &destroyed;
    CallbackThread = std::this_thread::get_id();
    InDataCallback = true;
  }
  MainPortCallback(MainPortUserData, &Registers, Handle);
  if (destroyed) return;
  if (!host_exchange) HevAck.Set();
  // Last touch of this object: a destructor waiting on another thread goes on after it.
  std::lock_guard lock(CallbackLock);
  DestroyedWhileInCallback = nullptr;
  InDataCallback = false;
  CallbackDone.notify_all();
}

// --- Reassembly ---

void CComManagement::ReceivedRawData() {
  ReceivedRawData(ReadChunk, ReadChunkLength);
}

void CComManagement::ReceivedRawData(const uint8_t* bytes, int32_t count) {
  ApplyPendingMarks();
  // Marks start clear for a one-slot cycle and for the first slot of a longer one, so
  // the answers to all slots of a cycle add up.
  if (NbPacketToSend == 1 || NbPacketSent == 1) ClearReceivedMarks();

  int32_t i = 0;
  while (i < count) {
    if (SkipRemaining > 0) {
      int32_t skip = std::min(SkipRemaining, count - i);
      SkipRemaining -= skip;
      i += skip;
      continue;
    }
    FrameBuffer[FrameFill++] = bytes[i++];
    --BytesExpected;
    if (!HeaderDone) {
      if (BytesExpected > 0) continue;
      const uint16_t code = wire::Get16(FrameBuffer);
      const int payload = wire::Get16(FrameBuffer + 4);
      if (payload > PayloadLimit(code)) {
        // No buffer holds it: its bytes are skipped and reassembly goes on behind it.
        ++NbOversizedFrames;
        SkipRemaining = payload + wire::kChecksumSize;
        FrameFill = 0;
        BytesExpected = wire::kHeaderSize;
        WriteErrorLog("Received frame too long, dropped. Payload length = " +
                          std::to_string(payload) + "\t(ReceivedRawData)",
                      "0");
        continue;
      }
      BytesExpected = payload + wire::kChecksumSize;
      HeaderDone = true;
      continue;
    }
    if (BytesExpected > 0) continue;

    const int32_t ask_id = wire::Get16(FrameBuffer + 2);
    const int payload = wire::Get16(FrameBuffer + 4);
    FrameLength = payload + wire::kHeaderSize;
    if (!wire::FrameChecksumValid(FrameBuffer, payload)) {
      int32_t errors = ++NbChecksumError;
      WriteErrorLog("ChecksumError occurs. Nb of ChecksumError = " + std::to_string(errors) +
                        "\t(ReceivedRawData)",
                    "0");
    } else if (FrameLength > wire::kHeaderSize) {
      switch (wire::Get16(FrameBuffer)) {
        case wire::kI2CScanAnswer:
          StoreScanReply();
          break;
        case wire::kI2CAnswer:
          StoreI2CReply(ask_id);
          break;
        case wire::kReadAnswer:
          ReceivedDataAnalyse();
          break;
        default:
          break;
      }
    }
    FrameFill = 0;
    HeaderDone = false;
    BytesExpected = wire::kHeaderSize;
  }
}

void CComManagement::StoreI2CReply(int32_t ask_id) {
  const int32_t length = std::min(FrameLength - wire::kHeaderSize, wire::kMaxI2CData);
  std::memcpy(Registers.I2CData, FrameBuffer + wire::kHeaderSize, static_cast<size_t>(length));
  Registers.I2CLength = length;
  Registers.I2CAskID = ask_id;
  Registers.I2CReceived = true;
}

void CComManagement::StoreScanReply() {
  const int32_t length = std::min(FrameLength - wire::kHeaderSize, wire::kMaxScanData);
  std::memcpy(Registers.ScanData, FrameBuffer + wire::kHeaderSize, static_cast<size_t>(length));
  Registers.ScanLength = length;
  Registers.ScanReceived = true;
}
