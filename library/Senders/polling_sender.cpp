#include "Senders/polling_sender.h"

#include <algorithm>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "Senders/exchange_driver.h"

CPollingSender::CPollingSender(CComManagement* owner, platform::EventLoop& loop)
    : ComManagement(owner),
      Timer(loop, [this](uint64_t ticks) { OnTick(ticks); }),
      SyncTimer(loop, [this](uint64_t) { OnSyncTimeout(); }) {}

void CPollingSender::StartPolling() {
  {
    platform::MutexLock lock(ControlLock);
    StopAsked = false;
    if (Running) return;
    Running = true;
    LastTick = std::chrono::steady_clock::now();
    Timer.StartPeriodic(Period);
    Wanted = true;
  }
  ComManagement->RunSendersSoon();
}

void CPollingSender::StopPolling() {
  platform::MutexLock lock(ControlLock);
  StopAsked = true;
}

void CPollingSender::SuspendPolling() {
  // The timers stop in the loop, at their next call: stopping them here would wait for a
  // call in progress, which waits for ControlLock.
  platform::MutexLock lock(ControlLock);
  Running = false;
  Wanted = false;
}

void CPollingSender::ChangePeriod(int32_t period_ms) {
  platform::MutexLock lock(ControlLock);
  // A host that applies its settings again and again must not push the schedule ahead.
  if (Period.exchange(period_ms) == period_ms || !Running) return;
  const auto next = LastTick + std::chrono::milliseconds(period_ms);
  const auto delay =
      std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  Timer.StartPeriodicAfter(static_cast<int>(std::max<int64_t>(delay.count(), 0)), period_ms);
}

bool CPollingSender::Suspended() const {
  platform::MutexLock lock(ControlLock);
  return !Running;
}

uint64_t CPollingSender::MergedTicks() const {
  return Merged.load();
}

void CPollingSender::OnTick(uint64_t ticks) {
  {
    platform::MutexLock lock(ControlLock);
    if (!Running || StopAsked) {
      Running = false;
      Wanted = false;
      Timer.Stop();
      SyncTimer.Stop();
      return;
    }
    // A cycle still due (outstanding ones end before the next is due) takes this tick in.
    Merged += ticks - 1 + (Wanted.exchange(true) ? 1 : 0);
    LastTick = std::chrono::steady_clock::now();
  }
  ComManagement->RunSenders();
  if (Wanted && !SyncTimer.Running()) SyncTimer.StartOnce(kWaitMs);
}

void CPollingSender::OnSyncTimeout() {
  platform::MutexLock lock(ControlLock);
  if (!Running || !Wanted) return;
  ReportWait(*ComManagement, ExchangeSender::Repetitive, "HevSync",
             platform::WaitFailureText(platform::WaitResult::Timeout));
  SyncTimer.StartOnce(kWaitMs);  // it waits on, as long as it is due
}

bool CPollingSender::ClaimDueCycle() {
  platform::MutexLock lock(ControlLock);
  return Running && Wanted.exchange(false);
}

void CPollingSender::TakeTurn() {
  // RunSenders took the token and handed it to this turn.
  ComManagement->SendToken().AssertHeld();
  SyncTimer.Stop();
  ++Cycles;
  const int32_t state = ComManagement->TransportState();
  if (state != kStateOpened) {
    // Nothing could go out: the tick is let go, and the next looks again.
    if ((state == kStateClosed || state == kStateError) && !WaitLogged.exchange(true)) {
      WriteErrorLog("Connection not open: polling waits for it\t(TThreadSendContinuous::Execute)",
                    ComManagement->IPAddressText());
    }
    ComManagement->SendToken().GiveBackQuietly();
    return;
  }
  WaitLogged = false;
  RunCycle();
}

void CPollingSender::Stop() {
  Timer.Stop();
  SyncTimer.Stop();
}

void CPollingSender::RunCycle() {
  if (!ComManagement->FillPacketToSendContinuous()) {
    WriteErrorLog("FillPacketToSendContinuous Failed\t(TThreadProcess::Execute)",
                  ComManagement->IPAddressText());
  } else if (ComManagement->BuiltFrames() > 0) {
    ComManagement->Driver().Start(ComManagement->BeginExchange(ExchangeSender::Repetitive));
    return;
  }
  // Nothing went out: the token goes back here rather than at the exchange's end.
  ComManagement->SendToken().GiveBack();
}
