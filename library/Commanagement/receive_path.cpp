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
              CFrameAssembler::kBufferSize);

using Act = ConnectionLifecycle::Act;

}  // namespace

// --- Hooks ---

void CComManagement::MainPortHook(void* context, int32_t /*byte_count*/, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (self == nullptr || sender == nullptr || !self->lifecycle_.May(Act::DeliverData)) return;
  // The hook reads through the transport that called it: EthernetCom may not be set yet
  // when the first event arrives, and is cleared before the transport goes away.
  int32_t length = CEthernetCom::kReceiveBufferSize;
  sender->GetData(self->read_event_bytes_.get(), &length);
  if (self->ReceivedRawData(self->read_event_bytes_.get(), length) == ReadOutcome::Drop) {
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
  if (self->lifecycle_.May(Act::ReportState) && self->host_.HasComEvent()) {
    self->host_.ComEvent(state);
  }
}

// Calls the host's data callback; false when the host closed the connection inside it,
// and this object may be gone.
bool CComManagement::CallHost(bool* destroyed) {
  *destroyed = false;
  if (!host_.HasMainPort()) return true;
  lifecycle_.EnterCallback(destroyed);
  host_.MainPort(&registers_);
  if (*destroyed) return false;
  lifecycle_.LeaveCallback();
  return true;
}

// --- Reassembly ---

CComManagement::ReadOutcome CComManagement::ReceivedRawData(const uint8_t* bytes, int32_t count) {
  ApplyPendingMarks();
  exchange_.OnBytes();
  // A sender gave up on its exchange since the last read event: the frame it left half
  // received is dropped, so that what comes next is cut from a frame boundary.
  const uint64_t abandoned = exchange_.Abandoned();
  if (abandoned != abandoned_seen_) {
    abandoned_seen_ = abandoned;
    assembler_.Reset();
  }

  int32_t i = 0;
  while (i < count) {
    i += assembler_.Take(bytes + i, count - i);
    if (!assembler_.Complete()) break;

    if (!assembler_.HeaderDone()) {
      const int32_t payload = assembler_.Payload();
      if (payload > kMaxAnswerPayload) {
        // No answer is that long: the length is damaged, or the peer talks nonsense. What
        // is buffered cannot be trusted to hold a boundary; the next read event starts
        // afresh.
        faults_.Resynchronised(payload, assembler_.Fill() + (count - i), IPAddressText());
        assembler_.Reset();
        if (faults_.PeerBroken()) return DropPeer();
        return ReadOutcome::Kept;
      }
      assembler_.ExpectPayload(payload);
      continue;
    }

    const int32_t ask_id = assembler_.AskId();
    const int32_t payload = assembler_.Payload();
    const bool good = wire::FrameChecksumValid(assembler_.Frame(), payload);
    const CExchange::Frame frame = exchange_.OnFrame(good);
    assembler_.EndFrame();
    if (frame.role == CExchange::FrameRole::Late) {
      // The answer to a request given up: it would pass for the answer of a later one.
      if (good) {
        faults_.Good();
      } else {
        faults_.Damaged(IPAddressText());
      }
      faults_.ReportLate(IPAddressText());
      // Back in step: a waiting request goes now; polling resumes at its next tick, so
      // that the host sees no two answers in a row where the link came back.
      if (frame.in_step && on_demand_sender_->SendWaiting()) RunSendersSoon();
      if (faults_.PeerBroken()) return DropPeer();
      continue;
    }
    const bool unsolicited = frame.role == CExchange::FrameRole::Unsolicited;
    // A frame nobody awaits, between two slots of an exchange: reported on its own, and
    // then the exchange's image is put back, so that its answer is not mixed with it.
    std::unique_ptr<RegisterImage> set_aside;
    if (unsolicited && frame.outstanding && good) {
      set_aside = std::make_unique<RegisterImage>(registers_);
    }
    // The marks of an exchange's answers add up over its slots; a frame nobody awaited
    // is reported with the marks of that frame alone.
    if (frame.first || unsolicited) ClearReceivedMarks(unsolicited);
    if (!good) {
      faults_.Damaged(IPAddressText());
    } else if (assembler_.FrameLength() > wire::kHeaderSize && !DecodeFrame(ask_id)) {
      // Well framed but not an answer the module can give: as broken as a bad checksum.
      faults_.Malformed();
    } else {
      faults_.Good();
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
      if (!lifecycle_.May(Act::DeliverData)) return ReadOutcome::Destroyed;
    }
    if (set_aside) registers_ = *set_aside;
    if (faults_.PeerBroken()) return DropPeer();
  }
  return ReadOutcome::Kept;
}

CComManagement::ReadOutcome CComManagement::DropPeer() {
  WriteErrorLog("Connection dropped: " + std::to_string(kMaxDamagedInARow) +
                    " damaged frames in a row. Nb of ChecksumError = " +
                    std::to_string(faults_.ChecksumErrors()) + "\t(ReceivedRawData)",
                IPAddressText());
  faults_.Forget();
  assembler_.Reset();
  ExchangeSender ended_sender;
  if (exchange_.Close(&ended_sender)) ExchangeEnded(ended_sender, ExchangeEnd::Close);
  return ReadOutcome::Drop;
}

bool CComManagement::DecodeFrame(int32_t ask_id) {
  switch (wire::Get16(assembler_.Frame())) {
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
  const int32_t length = std::min(assembler_.FrameLength() - wire::kHeaderSize, wire::kMaxI2CData);
  std::memcpy(registers_.I2CData, assembler_.Frame() + wire::kHeaderSize,
              static_cast<size_t>(length));
  registers_.I2CLength = length;
  registers_.I2CAskID = ask_id;
  registers_.I2CReceived = true;
}

void CComManagement::StoreScanReply() {
  const int32_t length = std::min(assembler_.FrameLength() - wire::kHeaderSize, wire::kMaxScanData);
  std::memcpy(registers_.ScanData, assembler_.Frame() + wire::kHeaderSize,
              static_cast<size_t>(length));
  registers_.ScanLength = length;
  registers_.ScanReceived = true;
}
