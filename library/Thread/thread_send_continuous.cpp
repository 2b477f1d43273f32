#include "Thread/thread_send_continuous.h"

#include <string>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"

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
    RunCycle();
    // The token goes back whatever the cycle's outcome.
    c.HevSync.Set();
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
  if (!c.FillPacketToSendContinuous()) {
    WriteErrorLog("FillPacketToSendContinuous Failed\t(TThreadProcess::Execute)", c.IPAddressText);
    return;
  }
  if (Terminated()) return;

  const int32_t slots = c.NbPacketToSend;
  bool reply_expected = false;
  c.NbPacketSent = 0;
  c.HevMultiplePacket.Reset();
  c.HevAck.Reset();
  for (int32_t i = 0; i < slots; ++i) {
    ++c.NbPacketSent;
    if (!c.SendOnTransport(c.PacketToSend[i], c.PacketLength[i])) {
      if (Terminated()) return;
      WriteErrorLog("EthernetCom->SendData Failed\t(TThreadProcess::Execute)", c.IPAddressText);
    } else if (c.PacketLength[i] > 0) {
      reply_expected = true;
    }
    if (Terminated()) return;
    if (c.NbPacketSent < slots) {
      platform::WaitResult result = c.HevMultiplePacket.Wait(kWaitMs);
      if (Terminated()) return;
      if (result != platform::WaitResult::Signaled) Report("HevMultiplePacket", result);
    }
  }
  platform::Thread::Yield();
  if (!reply_expected) return;
  platform::WaitResult result = c.HevAck.Wait(kWaitMs);
  if (Terminated()) return;
  if (result != platform::WaitResult::Signaled) Report("HevAck", result);
}
