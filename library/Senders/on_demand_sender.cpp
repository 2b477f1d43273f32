#include "Senders/on_demand_sender.h"

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "Senders/exchange_driver.h"

COnDemandSender::COnDemandSender(CComManagement* owner, platform::EventLoop& loop)
    : ComManagement(owner), SyncTimer(loop, [this](uint64_t) { OnSyncTimeout(); }) {}

void COnDemandSender::NewSend() {
  CComManagement& c = *ComManagement;
  bool taken = c.Exchange().TakeToken();
  if (taken && c.Exchange().OwedFrames() > 0) {
    // Out of step with the module: the loop decides when the request may go.
    c.Exchange().GiveBackUnused(CExchange::Tell::kQuietly);
    taken = false;
  }
  if (!taken) {
    SendPending = true;
    SyncTimer.StartOnce(kWaitMs);
    // The token may have come back before the mark was up: the loop looks again.
    c.RunSendersSoon();
    return;
  }
  const uint64_t id = BuildExchange();
  if (id != 0) c.Driver().Start(id);
}

bool COnDemandSender::TakeTurn() {
  if (!SendPending.exchange(false)) return false;
  SyncTimer.Stop();
  const uint64_t id = BuildExchange();
  if (id != 0) ComManagement->Driver().Start(id);
  return true;
}

void COnDemandSender::Stop() {
  SyncTimer.Stop();
}

uint64_t COnDemandSender::BuildExchange() {
  CComManagement& c = *ComManagement;
  uint64_t id = 0;
  if (!c.FillPacketToSend()) {
    WriteErrorLog("FillPacketToSend Failed\t(TThreadSend::Execute)", c.IPAddressText());
  } else {
    id = c.BeginExchange(ExchangeSender::OnDemand);
  }
  if (id == 0) {
    // Nothing went out, so no answer will release the host or the token.
    c.ReleaseHost();
    c.Exchange().GiveBackUnused(CExchange::Tell::kTell);
  }
  return id;
}

void COnDemandSender::OnSyncTimeout() {
  if (!SendPending.exchange(false)) return;
  ReportWait(*ComManagement, ExchangeSender::OnDemand, "HevSync",
             platform::WaitFailureText(platform::WaitResult::Timeout));
  // Nothing was built or sent; the marks stay for the host's next send.
  ComManagement->ReleaseHost();
}
