#include "Thread/thread_send.h"

#include <chrono>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"

namespace {

// Gives the HevSync token back however the cycle ends, so that a lost answer or a
// failed send never keeps the other sender waiting.
class TokenGuard {
 public:
  explicit TokenGuard(platform::Event& token) : token_(token) {}
  ~TokenGuard() { token_.Set(); }
  TokenGuard(const TokenGuard&) = delete;
  TokenGuard& operator=(const TokenGuard&) = delete;

 private:
  platform::Event& token_;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TThreadSend::TThreadSend(CComManagement* owner) : platform::Thread(false), ComManagement(owner) {}

TThreadSend::~TThreadSend() {
  Terminate();
  WaitFor();
}

void TThreadSend::Report(const char* event, platform::WaitResult result) {
  WriteErrorLog(std::string("Event ") + event + " " + platform::WaitFailureText(result) +
                    "\t(TThreadSend::Execute)",
                ComManagement->IPAddressText);
}

void TThreadSend::NewSend() {
  CComManagement& c = *ComManagement;
  if (c.HevSync.Wait(0) != platform::WaitResult::Signaled) {
    SendPending = true;
    c.HevNewSend.Set();
    return;
  }
  if (!BuildCycle()) {
    c.HevSync.Set();
    return;
  }
  if (Slots == 1 && c.PacketLength[0] > 0) {
    // Armed before the send: the answer may come before the send call returns.
    c.HostExchangeShares = 2;
    c.HostExchange = NowNs() + std::chrono::nanoseconds(std::chrono::milliseconds(kWaitMs)).count();
    c.HevNewSend.SetAfter(kWaitMs);
    // A failed send ends the exchange at once: no answer will come.
    if (!SendSlot(0) && c.HostExchange.exchange(0) != 0) c.ReleaseHostExchangeShare();
    c.ReleaseHostExchangeShare();
    return;
  }
  if (!SendSlot(0)) {
    c.HevSync.Set();
    return;
  }
  HostStarted = true;
  c.HevNewSend.Set();
}

// A one-frame exchange whose answer has not come by its deadline ends here, as a cycle
// of this thread ends when its wait for the answer runs out.
void TThreadSend::EndOverdueExchange() {
  CComManagement& c = *ComManagement;
  int64_t deadline = c.HostExchange.load();
  if (deadline == 0 || NowNs() < deadline) return;
  if (!c.HostExchange.compare_exchange_strong(deadline, 0)) return;
  Report("HevAck", platform::WaitResult::Timeout);
  c.ReleaseHostExchangeShare();
  c.ReadyToSend = true;
}

void TThreadSend::Execute() {
  CComManagement& c = *ComManagement;
  while (!Terminated()) {
    platform::WaitResult result = c.HevNewSend.Wait(platform::kInfinite);
    if (Terminated()) return;
    if (result != platform::WaitResult::Signaled) {
      Report("HevNewSend", result);
      continue;
    }
    // One wake-up may carry several of these: HevNewSend keeps no count, and the host
    // may ask again as soon as an answer has reached it.
    EndOverdueExchange();
    if (HostStarted.exchange(false)) {
      TokenGuard token(c.HevSync);
      FinishCycle();
      if (Terminated()) return;
    }
    if (!SendPending.exchange(false)) continue;
    // Always taken: the repetitive sender holds it for its whole cycle, so the two
    // builders and their use of the slots never overlap.
    result = c.HevSync.Wait(kWaitMs);
    if (Terminated()) return;
    if (result != platform::WaitResult::Signaled) {
      Report("HevSync", result);
      // Nothing was built or sent; the marks stay for the host's next send.
      c.ReadyToSend = true;
      continue;
    }
    TokenGuard token(c.HevSync);
    if (BuildCycle() && SendSlot(0)) FinishCycle();
  }
}

bool TThreadSend::BuildCycle() {
  CComManagement& c = *ComManagement;
  if (!c.FillPacketToSend()) {
    WriteErrorLog("FillPacketToSend Failed\t(TThreadSend::Execute)", c.IPAddressText);
    c.ReadyToSend = true;
    return false;
  }
  if (Terminated()) return false;

  Slots = c.NbPacketToSend;
  ReplyExpected = false;
  c.NbPacketSent = 0;
  // Signals left over from answers to earlier cycles must not end this cycle's waits.
  c.HevMultiplePacket.Reset();
  c.HevAck.Reset();
  if (Slots == 0) {
    // Nothing to send, so no answer will release the host.
    c.ReadyToSend = true;
    return false;
  }
  return true;
}

bool TThreadSend::SendSlot(int32_t index) {
  CComManagement& c = *ComManagement;
  ++c.NbPacketSent;
  if (!c.SendOnTransport(c.PacketToSend[index], c.PacketLength[index])) {
    if (Terminated()) return false;
    WriteErrorLog("EthernetCom->SendData Failed\t(TThreadSend::Execute)", c.IPAddressText);
    // No answer will come; the host may send again.
    c.ReadyToSend = true;
    return false;
  }
  if (c.PacketLength[index] > 0) ReplyExpected = true;
  return !Terminated();
}

void TThreadSend::FinishCycle() {
  CComManagement& c = *ComManagement;
  for (int32_t i = 1; i < Slots; ++i) {
    platform::WaitResult result = c.HevMultiplePacket.Wait(kWaitMs);
    if (Terminated()) return;
    if (result != platform::WaitResult::Signaled) Report("HevMultiplePacket", result);
    if (!SendSlot(i)) return;
  }
  platform::Thread::Yield();
  if (!ReplyExpected) {
    // Nothing went out, so no answer will release the host.
    c.ReadyToSend = true;
    return;
  }
  platform::WaitResult result = c.HevAck.Wait(kWaitMs);
  if (Terminated()) return;
  if (result != platform::WaitResult::Signaled) {
    Report("HevAck", result);
    c.ReadyToSend = true;
  }
}
