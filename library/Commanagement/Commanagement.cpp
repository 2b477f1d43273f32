// Construction and destruction of a connection, its transport and the control of
// repetitive polling.
#include "Commanagement/Commanagement.h"

#include <string>

#include "Commanagement/wire_format.h"
#include "Globalfunctions/error_log.h"
#include "Senders/on_demand_sender.h"
#include "Senders/polling_sender.h"

CComManagement::CComManagement(const InitialTestCapture& identity, platform::EventLoop& loop)
    : identity_(identity),
      read_event_bytes_(std::make_unique<uint8_t[]>(CEthernetCom::kReceiveBufferSize)),
      loop_(loop) {
  // Marks, values and Registers start cleared by their initialisers. The repetitive
  // sender starts parked; the on-demand sender waits for its first send.
  polling_sender_ = std::make_unique<CPollingSender>(this, loop_);
  on_demand_sender_ = std::make_unique<COnDemandSender>(this, loop_);
  // A sender that found the token taken is served when it comes back.
  // So is a connection that owes frames: whether they come is watched from the loop.
  send_token_.OnGivenBack([this] {
    if (on_demand_sender_->SendWaiting() || polling_sender_->CycleWanted() ||
        exchange_.OwedFrames() > 0) {
      RunSendersSoon();
    }
  });
}

CComManagement::~CComManagement() {
  lifecycle_.AwaitCallbacks();
  // On the loop thread, so that no sender's timer or work runs meanwhile or afterwards.
  loop_.RunSync([this] {
    lifecycle_.StopLoopWork();
    driver_.Stop();
    on_demand_sender_->Stop();
    polling_sender_->Stop();
  });
  exchange_.Close(nullptr);
  DestroyTransport();
}

// --- Transport ---

bool CTransportHolder::BeginAttach(ConnectionLifecycle& lifecycle) {
  platform::MutexLock lock(lock_);
  if (!lifecycle.May(ConnectionLifecycle::Act::BuildTransport)) return false;  // closed already
  attaching_ = true;
  return true;
}

void CTransportHolder::AbortAttach() {
  {
    platform::MutexLock lock(lock_);
    attaching_ = false;
  }
  attached_.notify_all();
}

void CTransportHolder::Install(std::shared_ptr<CEthernetCom>& transport,
                               ConnectionLifecycle& lifecycle) {
  {
    platform::MutexLock lock(lock_);
    std::swap(transport_, transport);
    attaching_ = false;
    lifecycle.Attached();
  }
  attached_.notify_all();
}

std::shared_ptr<CEthernetCom> CTransportHolder::BeginDestroy(ConnectionLifecycle& lifecycle) {
  platform::MutexLock lock(lock_);
  lifecycle.BeginClosing();
  while (attaching_) attached_.wait(lock);
  return transport_;
}

void CTransportHolder::Release(const std::shared_ptr<CEthernetCom>& transport) {
  platform::MutexLock lock(lock_);
  if (transport_ == transport) transport_.reset();
}

void CComManagement::AttachTransport(bool main_port, int32_t port) {
  if (!transport_.BeginAttach(lifecycle_)) return;
  // Built outside the lock: its hooks may run before it is installed (they use the sender
  // they are given, not the installed transport) and may want the lock. A close meanwhile
  // waits for the install, and then disconnects it; the constructor never waits for the
  // event thread, so that wait ends even when the close comes from inside a hook.
  std::shared_ptr<CEthernetCom> transport;
  try {
    transport = std::make_shared<CEthernetCom>(loop_, IPAddressText(), port,
                                               main_port ? &MainPortHook : &RS232Hook, this,
                                               &CComManagement::Com_Event, this);
  } catch (...) {
    transport_.AbortAttach();
    throw;
  }
  transport_.Install(transport, lifecycle_);
  // Any earlier transport goes here, outside the lock.
}

void CComManagement::DestroyTransport() {
  std::shared_ptr<CEthernetCom> transport = transport_.BeginDestroy(lifecycle_);
  // Outside the lock: the disconnection waits for a running hook, and its closing report
  // (0) still reaches the host, before this returns.
  if (transport != nullptr) transport->Disconnect();
  lifecycle_.Closed();
  transport_.Release(transport);
}

bool CComManagement::SendOnTransport(const uint8_t* data, int32_t count) {
  return transport_.With([&](CEthernetCom* transport) {
    return transport != nullptr && transport->SendData(data, count);
  });
}

bool CComManagement::GetTransportData(uint8_t* destination, int32_t* length) {
  return transport_.With([&](CEthernetCom* transport) {
    if (transport == nullptr) {
      *length = 0;
      return false;
    }
    // A bridge connection hands out the piece of its last read event that the host was
    // given a count for; any other connection, the transport's whole last read event.
    if (host_.HasRS232()) {
      rs232_pieces_.Copy(destination, length);
      return true;
    }
    return transport->GetData(destination, length);
  });
}

int32_t CComManagement::TransportState() {
  return transport_.With([](CEthernetCom* transport) {
    return transport != nullptr ? transport->StateCommunication() : kStateClosed;
  });
}

int CComManagement::TransportOpenError() {
  return transport_.With(
      [](CEthernetCom* transport) { return transport != nullptr ? transport->OpenError() : 0; });
}

int CComManagement::TransportUnacknowledged() {
  return transport_.With([](CEthernetCom* transport) {
    return transport != nullptr ? transport->Unacknowledged() : 0;
  });
}

// --- Exchange ---

int32_t CComManagement::BuiltFrames() const {
  int32_t total = 0;
  for (int32_t i = 0; i < builder_.Slots(); ++i) total += FramesInSlot(i);
  return total;
}

uint64_t CComManagement::BeginExchange(ExchangeSender sender) {
  const int32_t slots = builder_.Slots();
  int32_t frames[kMaxSlots] = {};
  for (int32_t i = 0; i < slots; ++i) frames[i] = FramesInSlot(i);
  const uint64_t id = exchange_.Begin(sender, slots, frames);
  send_token_.HandOver();
  return id;
}

CComManagement::SlotSend CComManagement::SendExchangeSlot(uint64_t id, int32_t index) {
  if (!exchange_.BeginSlot(id)) return SlotSend::Ended;
  // The exchange holds the token, and keeps it until EndSlot: its slots stay as built.
  send_token_.AssertHeld();
  const bool sent = SendOnTransport(builder_.Slot(index), builder_.SlotLength(index));
  exchange_.EndSlot(id, sent);
  return sent ? SlotSend::Sent : SlotSend::Failed;
}

void CComManagement::ExchangeEnded(ExchangeSender sender, ExchangeEnd how, bool between_slots) {
  switch (how) {
    case ExchangeEnd::Timeout:
      ReportWait(*this, sender, between_slots ? "HevMultiplePacket" : "HevAck",
                 platform::WaitFailureText(platform::WaitResult::Timeout));
      break;
    case ExchangeEnd::SendFailed:
      log_.SendFailed(sender, TextsOf(sender).send_failed);
      break;
    case ExchangeEnd::None:
    case ExchangeEnd::Answer:
    case ExchangeEnd::Close:
    case ExchangeEnd::Superseded:
      break;
  }
  // No answer will come (or it has come): the host may send again.
  if (sender == ExchangeSender::OnDemand) ReleaseHost();
}

void CComManagement::ReleaseHost() {
  ready_to_send_ = true;
}

// --- Senders ---

void CComManagement::RunSenders() {
  lifecycle_.SendersRunning();
  if (!lifecycle_.LoopWorkAllowed()) return;
  if (!send_token_.TryTake()) return;  // whoever holds it brings us back
  if (exchange_.OwedFrames() > 0) {
    // Out of step with the module: nothing goes out until the late frames have come; the
    // late frame or the driver's look brings us back. Watched whether or not a sender
    // waits, so that a module silent on a live link is reported either way.
    int recheck_ms = 0;
    switch (exchange_.Resynchronise(TransportUnacknowledged(), &recheck_ms)) {
      case CExchange::Sync::InStep:
        break;
      case CExchange::Sync::Waiting:
        send_token_.GiveBackQuietly();
        driver_.LookAgainIn(recheck_ms);
        return;
      case CExchange::Sync::Lost:
        // The owed frames are never given up, so nothing goes out on this connection
        // any more.
        send_token_.GiveBackQuietly();
        DropOutOfStepSoon();
        return;
    }
  }
  if (on_demand_sender_->SendWaiting() || polling_sender_->CycleWanted()) {
    // The sender whose turn it is carries on with the token.
    if (on_demand_sender_->ClaimWaitingSend()) {
      send_token_.HandOver();
      on_demand_sender_->TakeTurn();
      return;
    }
    if (polling_sender_->ClaimDueCycle()) {
      send_token_.HandOver();
      polling_sender_->TakeTurn();
      return;
    }
  }
  // Nothing to do with it.
  send_token_.GiveBackQuietly();
}

void CComManagement::DropOutOfStepSoon() {
  if (out_of_step_drop_posted_.exchange(true)) return;
  // A task of its own: the drop reaches the host, which may close the connection from
  // inside that callback, and nothing of this object may be touched after it.
  loop_.Post([this, alive = lifecycle_.LoopWorkGuard()] {
    if (!alive.lock()) return;
    std::shared_ptr<CEthernetCom> transport = transport_.Shared();
    if (transport == nullptr || transport->StateCommunication() != kStateOpened) return;
    WriteErrorLog("Connection dropped: the module owes an answer and has sent nothing for " +
                      std::to_string(CExchange::kQuietMs) +
                      " ms; a late answer would pass for the next one\t(Com_Event)",
                  IPAddressText());
    transport->DropConnection();
  });
}

void CComManagement::RunSendersSoon() {
  if (!lifecycle_.ClaimSendersPost()) return;
  loop_.Post([this, alive = lifecycle_.LoopWorkGuard()] {
    if (alive.lock()) RunSenders();
  });
}

// --- Repetitive polling ---

void CComManagement::RepetitiveStart() {
  polling_sender_->StartPolling();
}

void CComManagement::RepetitiveStop() {
  polling_sender_->StopPolling();
}

void CComManagement::RepetitiveSetPeriod(int32_t period_ms) {
  polling_sender_->ChangePeriod(period_ms);
}

void CComManagement::RepetitiveReset() {
  polling_sender_->SuspendPolling();
  request_marks_.ResetRepetitive();
}
