#include "Thread/thread_send_continuous.h"

#include <string>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "Thread/exchange_driver.h"

TThreadSendContinuous::TThreadSendContinuous(CComManagement* owner)
    : platform::Thread(true),
      ComManagement(owner),
      Timer(std::make_unique<platform::PeriodicTimer>(kDefaultPeriodMs, owner->HevTimer)) {}

TThreadSendContinuous::~TThreadSendContinuous() {
  Terminate();
  WaitFor();
  std::lock_guard lock(ControlLock);
  Timer.reset();
}

void TThreadSendContinuous::StartPolling() {
  std::lock_guard lock(ControlLock);
  StopAsked = false;
  Resume();
}

void TThreadSendContinuous::StopPolling() {
  std::lock_guard lock(ControlLock);
  StopAsked = true;
}

void TThreadSendContinuous::SuspendPolling() {
  std::lock_guard lock(ControlLock);
  Suspend();
}

void TThreadSendContinuous::ChangePeriod(int32_t period_ms) {
  std::lock_guard lock(ControlLock);
  const bool was_suspended = Suspended();
  Suspend();
  Period = period_ms;
  Timer.reset();
  Timer = std::make_unique<platform::PeriodicTimer>(period_ms, ComManagement->HevTimer);
  if (!was_suspended) Resume();
}

uint64_t TThreadSendContinuous::MergedTicks() const {
  std::lock_guard lock(ControlLock);
  return Timer ? Timer->MergedTicks() : 0;
}

void TThreadSendContinuous::Report(const char* event, platform::WaitResult result) {
  WriteErrorLog(std::string("Event ") + event + " " + platform::WaitFailureText(result) +
                    "\t(TThreadSendContinuous::Execute)",
                ComManagement->IPAddressText);
}

void TThreadSendContinuous::Execute() {
  CComManagement& c = *ComManagement;
  while (WaitWhileSuspended()) {
    platform::WaitResult result = c.HevSync.Wait(kWaitMs);
    if (Terminated()) return;
    if (result != platform::WaitResult::Signaled) {
      Report("HevSync", result);
      continue;
    }
    if (Suspended()) {
      // Asked to park while waiting for the token: no cycle starts while suspended.
      c.HevSync.Set();
      continue;
    }
    ++Cycles;
    // The exchange gives the token back however it ends.
    RunCycle();
    if (Terminated()) return;

    result = c.HevTimer.Wait(platform::kInfinite);
    if (Terminated()) return;
    if (result != platform::WaitResult::Signaled) {
      Report("HevTimer", result);
      continue;
    }
    std::lock_guard lock(ControlLock);
    if (StopAsked) Suspend();
  }
}

void TThreadSendContinuous::RunCycle() {
  CComManagement& c = *ComManagement;
  uint64_t id = 0;
  if (!c.FillPacketToSendContinuous()) {
    WriteErrorLog("FillPacketToSendContinuous Failed\t(TThreadProcess::Execute)", c.IPAddressText);
  } else if (!Terminated()) {
    id = c.BeginExchange(ExchangeSender::Repetitive);
  }
  if (id == 0) {
    // Nothing went out: the token goes back here rather than at the exchange's end.
    c.HevSync.Set();
    return;
  }
  static const SenderTexts kTexts{ExchangeSender::Repetitive, "TThreadSendContinuous::Execute",
                                  "EthernetCom->SendData Failed\t(TThreadProcess::Execute)"};
  DriveExchange(c, *this, id, 0, kTexts);
}
