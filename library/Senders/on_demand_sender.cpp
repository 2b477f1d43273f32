#include "Senders/on_demand_sender.h"

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "Senders/exchange_driver.h"

COnDemandSender::COnDemandSender(CComManagement* owner, platform::EventLoop& loop)
    : ComManagement(owner), SyncTimer(loop, [this](uint64_t) { OnSyncTimeout(); }) {}

void COnDemandSender::NewSend() {
  if (ComManagement->SendToken().TryTake()) {
    if (ComManagement->Exchange().OwedFrames() == 0) {
      const uint64_t id = BuildExchange();
      if (id != 0) ComManagement->Driver().Start(id);
      return;
    }
    // Out of step with the module: the loop decides when the request may go.
    ComManagement->SendToken().GiveBackQuietly();
  }
  SendPending = true;
  SyncTimer.StartOnce(kWaitMs);
  // The token may have come back before the mark was up: the loop looks again.
  ComManagement->RunSendersSoon();
}

void COnDemandSender::TakeTurn() {
  // RunSenders took the token and handed it to this turn.
  ComManagement->SendToken().AssertHeld();
  SyncTimer.Stop();
  const uint64_t id = BuildExchange();
  if (id != 0) ComManagement->Driver().Start(id);
}

void COnDemandSender::Stop() {
  SyncTimer.Stop();
}

uint64_t COnDemandSender::BuildExchange() {
  if (!ComManagement->FillPacketToSend()) {
    WriteErrorLog("FillPacketToSend Failed\t(TThreadSend::Execute)",
                  ComManagement->IPAddressText());
  } else if (ComManagement->BuiltFrames() > 0) {
    return ComManagement->BeginExchange(ExchangeSender::OnDemand);
  }
  // Nothing went out, so no answer will release the host or the token.
  ComManagement->ReleaseHost();
  ComManagement->SendToken().GiveBack();
  return 0;
}

void COnDemandSender::OnSyncTimeout() {
  if (!SendPending.exchange(false)) return;
  ReportWait(*ComManagement, ExchangeSender::OnDemand, "HevSync",
             platform::WaitFailureText(platform::WaitResult::Timeout));
  // Nothing was built or sent; the marks stay for the host's next send.
  ComManagement->ReleaseHost();
}
