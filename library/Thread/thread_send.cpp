#include "Thread/thread_send.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "Thread/exchange_driver.h"

namespace {

const SenderTexts kTexts{ExchangeSender::OnDemand, "TThreadSend::Execute",
                         "EthernetCom->SendData Failed\t(TThreadSend::Execute)"};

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
  const uint64_t id = BuildExchange();
  if (id == 0) return;
  // Read before the send: once the slot is out, the exchange may end at any moment.
  const int32_t slots = c.Exchange.Look(id).slots;
  if (!SendExchangeSlot(c, *this, id, 0, kTexts)) return;
  if (slots > 1) {
    HandedOver = id;
    c.HevNewSend.Set();
    return;
  }
  HostExchange = id;
  c.HevNewSend.SetAfter(kWaitMs);
}

uint64_t TThreadSend::BuildExchange() {
  CComManagement& c = *ComManagement;
  uint64_t id = 0;
  if (!c.FillPacketToSend()) {
    WriteErrorLog("FillPacketToSend Failed\t(TThreadSend::Execute)", c.IPAddressText);
  } else if (!Terminated()) {
    id = c.BeginExchange(ExchangeSender::OnDemand);
  }
  if (id == 0) {
    // Nothing went out, so no answer will release the host or the token.
    c.ReadyToSend = true;
    c.HevSync.Set();
  }
  return id;
}

// A one-slot exchange sent from a host thread: at its deadline it ends here, as an
// exchange this thread drives ends when its wait for the answer runs out.
void TThreadSend::WatchHostExchange() {
  CComManagement& c = *ComManagement;
  uint64_t id = HostExchange.load();
  if (id == 0) return;
  const CExchange::Status status = c.Exchange.Look(id);
  if (status.end != ExchangeEnd::None) {
    HostExchange.compare_exchange_strong(id, 0);
    return;
  }
  if (c.Exchange.Expire(id)) {
    Report("HevAck", platform::WaitResult::Timeout);
    c.ReadyToSend = true;
    return;
  }
  // Woken early: watch on until the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(status.deadline - CExchange::Clock::now());
  c.HevNewSend.SetAfter(static_cast<int>(std::max<int64_t>(left.count(), 1)));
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
    WatchHostExchange();
    if (const uint64_t id = HandedOver.exchange(0); id != 0) {
      DriveExchange(c, *this, id, 1, kTexts);
      if (Terminated()) return;
    }
    if (!SendPending.exchange(false)) continue;
    // Always taken: the repetitive sender's exchanges hold it too, so the two builders
    // and their use of the slots never overlap.
    result = c.HevSync.Wait(kWaitMs);
    if (Terminated()) return;
    if (result != platform::WaitResult::Signaled) {
      Report("HevSync", result);
      // Nothing was built or sent; the marks stay for the host's next send.
      c.ReadyToSend = true;
      continue;
    }
    const uint64_t id = BuildExchange();
    if (id != 0) DriveExchange(c, *this, id, 0, kTexts);
  }
}
