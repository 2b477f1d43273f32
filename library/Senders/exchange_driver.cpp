/*
 * Takes one exchange at a time through its slots. Start sends the first slot, Advance sends the
 * next one once the earlier ones are answered, and each slot sent restarts the deadline timer. A
 * failed send or an expired deadline is reported to the owner through ExchangeEnded. Only the id
 * is kept here, 0 meaning none; the exchange's state is looked up in the owner's CExchange at each
 * step.
 */
#include "Senders/exchange_driver.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Globalfunctions/error_log.h"

namespace {

constexpr SenderTexts kOnDemandTexts{"TThreadSend::Execute",
                                     "EthernetCom->SendData Failed\t(TThreadSend::Execute)"};
constexpr SenderTexts kRepetitiveTexts{"TThreadSendContinuous::Execute",
                                       "EthernetCom->SendData Failed\t(TThreadProcess::Execute)"};

}  // namespace

const SenderTexts& TextsOf(ExchangeSender sender) {
  return sender == ExchangeSender::OnDemand ? kOnDemandTexts : kRepetitiveTexts;
}

void ReportWait(CComManagement& c, ExchangeSender sender, const char* event, const char* what) {
  c.Log().WaitFailed(sender, std::string("Event ") + event + " " + what + "\t(" +
                                 TextsOf(sender).wait_routine + ")");
}

CExchangeDriver::CExchangeDriver(CComManagement& owner, platform::EventLoop& loop)
    : c_(owner),
      deadline_timer_(loop, [this](uint64_t) { OnDeadline(); }),
      resync_timer_(loop, [this](uint64_t) { c_.RunSenders(); }) {}

void CExchangeDriver::Start(uint64_t id) {
  current_ = id;
  SendSlot(id, 0);
}

void CExchangeDriver::Advance() {
  const uint64_t id = current_;
  if (id == 0) return;
  const CExchange::Status status = c_.Exchange().Look(id);
  // The number answered is also the index of the next slot: with 1 of 3 answered, slot 1 goes out;
  // with 3 of 3, nothing does.
  if (status.end != ExchangeEnd::None || status.answered_slots >= status.slots) return;
  SendSlot(id, status.answered_slots);
}

void CExchangeDriver::LookAgainIn(int delay_ms) {
  resync_timer_.StartOnce(delay_ms);
}

void CExchangeDriver::Stop() {
  // With the id at 0, a later Advance or OnDeadline returns without touching an exchange.
  current_ = 0;
  deadline_timer_.Stop();
  resync_timer_.Stop();
}

void CExchangeDriver::SendSlot(uint64_t id, int32_t index) {
  switch (c_.SendExchangeSlot(id, index)) {
    case CComManagement::SlotSend::Sent:
      deadline_timer_.StartOnce(CExchange::kWaitMs);
      break;
    case CComManagement::SlotSend::Failed:
      c_.ExchangeEnded(c_.Exchange().Look(id).sender, ExchangeEnd::SendFailed);
      break;
    case CComManagement::SlotSend::Ended:
      break;
  }
}

void CExchangeDriver::OnDeadline() {
  const uint64_t id = current_;
  const CExchange::Status status = c_.Exchange().Look(id);
  if (id == 0 || status.end != ExchangeEnd::None) return;
  if (!c_.Exchange().Expire(id)) {
    // Not due yet (a later slot moved the deadline), or a send is under way: look again.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(status.deadline - CExchange::Clock::now());
    // At least 1 ms, since the deadline may already have passed while a send is under way: -4 ms
    // left becomes 1.
    deadline_timer_.StartOnce(static_cast<int>(std::max<int64_t>(left.count(), 1)));
    return;
  }
  // The last argument is true when more than one slot was still unanswered: of 4 slots, 2 answered
  // gives true, 3 gives false.
  c_.ExchangeEnded(status.sender, ExchangeEnd::Timeout, status.answered_slots < status.slots - 1);
}
