#include "Thread/thread_send.h"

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

void TThreadSend::Execute() {
  CComManagement& c = *ComManagement;
  while (!Terminated()) {
    platform::WaitResult result = c.HevNewSend.Wait(platform::kInfinite);
    if (Terminated()) return;
    if (result != platform::WaitResult::Signaled) {
      Report("HevNewSend", result);
      continue;
    }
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
    RunCycle();
  }
}

void TThreadSend::RunCycle() {
  CComManagement& c = *ComManagement;
  if (!c.FillPacketToSend()) {
    WriteErrorLog("FillPacketToSend Failed\t(TThreadSend::Execute)", c.IPAddressText);
    c.ReadyToSend = true;
    return;
  }
  if (Terminated()) return;

  const int32_t slots = c.NbPacketToSend;
  bool reply_expected = false;
  c.NbPacketSent = 0;
  // Signals left over from answers to earlier cycles must not end this cycle's waits.
  c.HevMultiplePacket.Reset();
  c.HevAck.Reset();
  for (int32_t i = 0; i < slots; ++i) {
    ++c.NbPacketSent;
    if (!c.SendOnTransport(c.PacketToSend[i], c.PacketLength[i])) {
      if (Terminated()) return;
      WriteErrorLog("EthernetCom->SendData Failed\t(TThreadSend::Execute)", c.IPAddressText);
      // No answer will come; the host may send again.
      c.ReadyToSend = true;
      return;
    }
    if (c.PacketLength[i] > 0) reply_expected = true;
    if (Terminated()) return;
    if (c.NbPacketSent < slots) {
      platform::WaitResult result = c.HevMultiplePacket.Wait(kWaitMs);
      if (Terminated()) return;
      if (result != platform::WaitResult::Signaled) Report("HevMultiplePacket", result);
    }
  }
  platform::Thread::Yield();
  if (!reply_expected) {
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
