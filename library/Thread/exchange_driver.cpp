/*
 * Carries one exchange to its end on the calling thread, which blocks between slots. DriveExchange
 * alternates AwaitAnswers and SendExchangeSlot and stops at the first false from either. Progress
 * is read from the exchange's status by id; the events only wake the thread.
 */
#include "Thread/exchange_driver.h"

#include <chrono>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"
#include "platform/thread.h"

namespace {

void ReportWait(CComManagement& c, const SenderTexts& texts, const char* event,
                platform::WaitResult result) {
  WriteErrorLog(std::string("Event ") + event + " " + platform::WaitFailureText(result) + "\t(" +
                    texts.wait_routine + ")",
                c.IPAddressText);
}

// Waits until exchange `id` has `answered` slots answered or has ended. False when it
// has ended (or the thread was terminated) rather than reached that point.
bool AwaitAnswers(CComManagement& c, const platform::Thread& thread, uint64_t id, int32_t answered,
                  platform::Event& event, const char* event_name, const SenderTexts& texts) {
  for (;;) {
    // Read before each wait, so an answer that came earlier still counts. The end is tested first:
    // an ended exchange gives false even with enough slots answered.
    const CExchange::Status status = c.Exchange.Look(id);
    if (status.end != ExchangeEnd::None) return false;
    if (status.answered_slots >= answered) return true;
    // Rounded up: 0.4 ms left waits 1 ms, where truncation would give 0 and expire the exchange
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(status.deadline - CExchange::Clock::now());
    if (left.count() <= 0) {
      // Logs and releases the host only if this call expired the exchange; the next Look decides
      // the return.
      if (c.Exchange.Expire(id)) {
        ReportWait(c, texts, event_name, platform::WaitResult::Timeout);
        if (texts.sender == ExchangeSender::OnDemand) c.ReadyToSend = true;
      }
      continue;
    }
    const platform::WaitResult result = event.Wait(static_cast<int>(left.count()));
    if (thread.Terminated()) return false;
    // A timed-out wait is not logged here, as the next pass checks the deadline itself.
    if (result != platform::WaitResult::Signaled && result != platform::WaitResult::Timeout) {
      ReportWait(c, texts, event_name, result);
    }
  }
}

}  // namespace

bool SendExchangeSlot(CComManagement& c, const platform::Thread& thread, uint64_t id, int32_t index,
                      const SenderTexts& texts) {
  switch (c.SendExchangeSlot(id, index)) {
    case CComManagement::SlotSend::Sent:
      return !thread.Terminated();
    case CComManagement::SlotSend::Failed:
      if (thread.Terminated()) return false;
      WriteErrorLog(texts.send_failed, c.IPAddressText);
      // No answer will come: the host may send again.
      if (texts.sender == ExchangeSender::OnDemand) c.ReadyToSend = true;
      return false;
    case CComManagement::SlotSend::Ended:
      break;
  }
  return false;
}

void DriveExchange(CComManagement& c, const platform::Thread& thread, uint64_t id, int32_t first,
                   const SenderTexts& texts) {
  const int32_t slots = c.Exchange.Look(id).slots;
  for (int32_t i = first; i < slots; ++i) {
    // Slot i needs i answers. With 3 slots and first = 1: wait for 1, send slot 1, wait for 2,
    // send slot 2, then wait below for 3.
    if (i > 0 && !AwaitAnswers(c, thread, id, i, c.HevMultiplePacket, "HevMultiplePacket", texts)) {
      return;
    }
    if (!SendExchangeSlot(c, thread, id, i, texts)) return;
  }
  platform::Thread::Yield();
  AwaitAnswers(c, thread, id, slots, c.HevAck, "HevAck", texts);
}
