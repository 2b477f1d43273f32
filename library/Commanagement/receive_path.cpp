// The receive path, run on the loop thread: the transport hooks and the reassembly of
// the main-port byte stream into frames. Read answers are decoded in register_decoder.cpp.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Commanagement/wire_format.h"
#include "Globalfunctions/error_log.h"
#include "Senders/on_demand_sender.h"

namespace {

// The largest payload an answer to any request of the builders can have: an I2C answer
// of 180 bytes (a read answer of every register holds 168, a scan answer 127). A header
// announcing more is not an answer: the stream is out of step or the peer is broken.
constexpr int kMaxAnswerPayload = wire::kMaxI2CData;
static_assert(kMaxAnswerPayload + wire::kHeaderSize + wire::kChecksumSize <=
              CComManagement::kFrameBufferSize);

using Act = ConnectionLifecycle::Act;

}  // namespace

// --- Hooks ---

void CComManagement::MainPortHook(void* context, int32_t /*byte_count*/, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (self == nullptr || sender == nullptr || !self->Lifecycle.May(Act::DeliverData)) return;
  // The hook reads through the transport that called it: EthernetCom may not be set yet
  // when the first event arrives, and is cleared before the transport goes away.
  int32_t length = CEthernetCom::kReceiveBufferSize;
  sender->GetData(self->ReadEventBytes.get(), &length);
  if (self->ReceivedRawData(self->ReadEventBytes.get(), length) == ReadOutcome::Drop) {
    sender->DropConnection();
  }
}

void CComManagement::Com_Event(void* context, int32_t state, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (sender == nullptr) {
    WriteErrorLog("Pointer on ethernet communication not valid. ComID = NULL\t(Com_Event)", "0");
    return;
  }
  if (self == nullptr) return;
  if (state == kStateClosed || state == kStateError) {
    // No answer can come on a connection that is gone: its exchange ends now rather than
    // at its deadline.
    ExchangeSender ended_sender;
    if (self->exchange_.Close(&ended_sender)) self->ExchangeEnded(ended_sender, ExchangeEnd::Close);
  } else if (state == kStateOpened) {
    // Polling started before the connection was up waits for it.
    self->RunSendersSoon();
  }
  if (self->Lifecycle.May(Act::ReportState) && self->host_.HasComEvent()) {
    self->host_.ComEvent(state);
  }
}

// Calls the host's data callback; false when the host closed the connection inside it,
// and this object may be gone.
bool CComManagement::CallHost(bool* destroyed) {
  *destroyed = false;
  if (!host_.HasMainPort()) return true;
  Lifecycle.EnterCallback(destroyed);
  host_.MainPort(&Registers);
  if (*destroyed) return false;
  Lifecycle.LeaveCallback();
  return true;
}

// --- Reassembly ---

void CComManagement::ResetReassembly() {
  FrameFill = 0;
  HeaderDone = false;
  BytesExpected = wire::kHeaderSize;
}

void CComManagement::CountDamagedFrame() {
  ++NbChecksumError;
  ++DamagedInARow;
  const int32_t errors = NbChecksumError;
  int64_t unlogged = 0;
  switch (ChecksumLog.Next(&unlogged)) {
    case CRepeatedFault::Entry::OneByOne:
      WriteErrorLog("ChecksumError occurs. Nb of ChecksumError = " + std::to_string(errors) +
                        "\t(ReceivedRawData)",
                    IPAddressText());
      break;
    case CRepeatedFault::Entry::Summary:
      WriteErrorLog("ChecksumError occurs. " + std::to_string(unlogged) +
                        " further checksum errors since the last entry. Nb of ChecksumError = " +
                        std::to_string(errors) + "\t(ReceivedRawData)",
                    IPAddressText());
      break;
    case CRepeatedFault::Entry::None:
      break;
  }
}

void CComManagement::LogResynchronisation(int32_t payload, int32_t dropped) {
  int64_t unlogged = 0;
  switch (ResyncLog.Next(&unlogged)) {
    case CRepeatedFault::Entry::OneByOne:
      WriteErrorLog(
          "Received frame too long, dropped. Payload length = " + std::to_string(payload) + ", " +
              std::to_string(dropped) + " bytes dropped to find the next frame\t(ReceivedRawData)",
          IPAddressText());
      break;
    case CRepeatedFault::Entry::Summary:
      WriteErrorLog("Received frame too long, dropped. Payload length = " +
                        std::to_string(payload) + ", " + std::to_string(unlogged) +
                        " further frames too long since the last entry\t(ReceivedRawData)",
                    IPAddressText());
      break;
    case CRepeatedFault::Entry::None:
      break;
  }
}

CComManagement::ReadOutcome CComManagement::ReceivedRawData() {
  return ReceivedRawData(ReadChunk, ReadChunkLength);
}

CComManagement::ReadOutcome CComManagement::ReceivedRawData(const uint8_t* bytes, int32_t count) {
  ApplyPendingMarks();
  exchange_.OnBytes();
  // A sender gave up on its exchange since the last read event: the frame it left half
  // received is dropped, so that what comes next is cut from a frame boundary.
  const uint64_t abandoned = exchange_.Abandoned();
  if (abandoned != AbandonedSeen) {
    AbandonedSeen = abandoned;
    ResetReassembly();
  }

  int32_t i = 0;
  while (i < count) {
    const int32_t take = std::min(BytesExpected, count - i);
    std::memcpy(FrameBuffer + FrameFill, bytes + i, static_cast<size_t>(take));
    FrameFill += take;
    BytesExpected -= take;
    i += take;
    if (BytesExpected > 0) break;

    if (!HeaderDone) {
      const int32_t payload = wire::Get16(FrameBuffer + 4);
      if (payload > kMaxAnswerPayload) {
        // No answer is that long: the length is damaged, or the peer talks nonsense. What
        // is buffered cannot be trusted to hold a boundary; the next read event starts
        // afresh.
        ++NbResynchronisations;
        LogResynchronisation(payload, FrameFill + (count - i));
        ResetReassembly();
        if (++DamagedInARow >= kMaxDamagedInARow) return DropPeer();
        return ReadOutcome::Kept;
      }
      BytesExpected = payload + wire::kChecksumSize;
      HeaderDone = true;
      continue;
    }

    const int32_t ask_id = wire::Get16(FrameBuffer + 2);
    const int32_t payload = wire::Get16(FrameBuffer + 4);
    FrameLength = payload + wire::kHeaderSize;
    const bool good = wire::FrameChecksumValid(FrameBuffer, payload);
    const CExchange::Frame frame = exchange_.OnFrame(good);
    ResetReassembly();
    if (frame.role == CExchange::FrameRole::Late) {
      // The answer to a request given up: it would pass for the answer of a later one.
      if (good) {
        DamagedInARow = 0;
      } else {
        CountDamagedFrame();
      }
      LateLog.Report("Late answer dropped: its request was given up\t(ReceivedRawData)",
                     IPAddressText());
      // Back in step: a waiting request goes now; polling resumes at its next tick, so
      // that the host sees no two answers in a row where the link came back.
      if (frame.in_step && on_demand_sender_->SendPending) RunSendersSoon();
      if (DamagedInARow >= kMaxDamagedInARow) return DropPeer();
      continue;
    }
    const bool unsolicited = frame.role == CExchange::FrameRole::Unsolicited;
    // A frame nobody awaits, between two slots of an exchange: reported on its own, and
    // then the exchange's image is put back, so that its answer is not mixed with it.
    std::unique_ptr<RegisterImage> set_aside;
    if (unsolicited && frame.outstanding && good) {
      set_aside = std::make_unique<RegisterImage>(Registers);
    }
    // The marks of an exchange's answers add up over its slots; a frame nobody awaited
    // is reported with the marks of that frame alone.
    if (frame.first || unsolicited) ClearReceivedMarks(unsolicited);
    if (!good) {
      CountDamagedFrame();
    } else if (FrameLength > wire::kHeaderSize && !DecodeFrame(ask_id)) {
      // Well framed but not an answer the module can give: as broken as a bad checksum.
      ++DamagedInARow;
    } else {
      DamagedInARow = 0;
    }

    bool call_host = false;
    switch (frame.role) {
      case CExchange::FrameRole::Part:
      case CExchange::FrameRole::Late:  // dropped above
        break;
      case CExchange::FrameRole::SlotAnswered:
        driver_.Advance();
        break;
      case CExchange::FrameRole::Last:
        // A damaged answer ends its exchange with nothing received.
        if (!good) ClearReceivedMarks(false);
        ExchangeEnded(frame.sender, ExchangeEnd::Answer);
        call_host = true;
        break;
      case CExchange::FrameRole::Unsolicited:
        call_host = good;
        break;
    }
    if (call_host) {
      bool destroyed = false;
      if (!CallHost(&destroyed)) return ReadOutcome::Destroyed;
      // Closed from inside the callback while another owner keeps this object alive, or
      // a close has begun on another thread: no further frame of this read event may
      // reach the host.
      if (!Lifecycle.May(Act::DeliverData)) return ReadOutcome::Destroyed;
    }
    if (set_aside) Registers = *set_aside;
    if (DamagedInARow >= kMaxDamagedInARow) return DropPeer();
  }
  return ReadOutcome::Kept;
}

CComManagement::ReadOutcome CComManagement::DropPeer() {
  WriteErrorLog("Connection dropped: " + std::to_string(kMaxDamagedInARow) +
                    " damaged frames in a row. Nb of ChecksumError = " +
                    std::to_string(NbChecksumError.load()) + "\t(ReceivedRawData)",
                IPAddressText());
  DamagedInARow = 0;
  ResetReassembly();
  ExchangeSender ended_sender;
  if (exchange_.Close(&ended_sender)) ExchangeEnded(ended_sender, ExchangeEnd::Close);
  return ReadOutcome::Drop;
}

bool CComManagement::DecodeFrame(int32_t ask_id) {
  switch (wire::Get16(FrameBuffer)) {
    case wire::kI2CScanAnswer:
      StoreScanReply();
      return true;
    case wire::kI2CAnswer:
      StoreI2CReply(ask_id);
      return true;
    case wire::kReadAnswer:
      return ReceivedDataAnalyse();
    default:
      return true;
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
