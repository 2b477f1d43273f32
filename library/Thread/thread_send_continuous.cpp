#include "Thread/thread_send_continuous.h"

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "Thread/exchange_driver.h"

TThreadSendContinuous::TThreadSendContinuous(CComManagement* owner, platform::EventLoop& loop)
    : ComManagement(owner),
      Timer(loop, [this](uint64_t ticks) { OnTick(ticks); }),
      SyncTimer(loop, [this](uint64_t) { OnSyncTimeout(); }) {}

void TThreadSendContinuous::StartPolling() {
  {
    std::lock_guard lock(ControlLock);
    StopAsked = false;
    if (Running) return;
    Running = true;
    Timer.StartPeriodic(Period);
    Wanted = true;
  }
  ComManagement->RunSendersSoon();
}

void TThreadSendContinuous::StopPolling() {
  std::lock_guard lock(ControlLock);
  StopAsked = true;
}

void TThreadSendContinuous::SuspendPolling() {
  // The timers stop in the loop, at their next call: stopping them here would wait for a
  // call in progress, which waits for ControlLock.
  std::lock_guard lock(ControlLock);
  Running = false;
  Wanted = false;
}

void TThreadSendContinuous::ChangePeriod(int32_t period_ms) {
  std::lock_guard lock(ControlLock);
  Period = period_ms;
  if (Running) Timer.StartPeriodic(period_ms);
}

bool TThreadSendContinuous::Suspended() const {
  std::lock_guard lock(ControlLock);
  return !Running;
}

uint64_t TThreadSendContinuous::MergedTicks() const {
  return Merged.load();
}

void TThreadSendContinuous::OnTick(uint64_t ticks) {
  {
    std::lock_guard lock(ControlLock);
    if (!Running || StopAsked) {
      Running = false;
      Wanted = false;
      Timer.Stop();
      SyncTimer.Stop();
      return;
    }
    // A cycle still due (outstanding ones end before the next is due) takes this tick in.
    Merged += ticks - 1 + (Wanted.exchange(true) ? 1 : 0);
  }
  ComManagement->RunSenders();
  if (Wanted && !SyncTimer.Running()) SyncTimer.StartOnce(kWaitMs);
}

void TThreadSendContinuous::OnSyncTimeout() {
  std::lock_guard lock(ControlLock);
  if (!Running || !Wanted) return;
  ReportWait(*ComManagement, ExchangeSender::Repetitive, "HevSync",
             platform::WaitFailureText(platform::WaitResult::Timeout));
  SyncTimer.StartOnce(kWaitMs);  // it waits on, as long as it is due
}

bool TThreadSendContinuous::TakeTurn() {
  {
    std::lock_guard lock(ControlLock);
    if (!Running || !Wanted.exchange(false)) return false;
  }
  SyncTimer.Stop();
  ++Cycles;
  RunCycle();
  return true;
}

void TThreadSendContinuous::Stop() {
  Timer.Stop();
  SyncTimer.Stop();
}

void TThreadSendContinuous::RunCycle() {
  CComManagement& c = *ComManagement;
  uint64_t id = 0;
  if (!c.FillPacketToSendContinuous()) {
    WriteErrorLog("FillPacketToSendContinuous Failed\t(TThreadProcess::Execute)", c.IPAddressText);
  } else {
    id = c.BeginExchange(ExchangeSender::Repetitive);
  }
  if (id == 0) {
    // Nothing went out: the token goes back here rather than at the exchange's end.
    c.HevSync.Set();
    return;
  }
  c.Driver.Start(id);
}
