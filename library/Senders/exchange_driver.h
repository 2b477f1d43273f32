// The exchange driver of one connection: sends the slots of the outstanding exchange one
// by one, each after the answer to the one before, and ends it at its deadline. It runs
// in the connection's loop (the first slot may leave from a host thread); no thread
// waits for an answer.
#pragma once

#include <atomic>
#include <cstdint>

#include "Commanagement/exchange.h"
#include "platform/timer.h"

class CComManagement;
namespace platform {
class EventLoop;
}

// How a sender names itself in its log entries.
struct SenderTexts {
  const char* wait_routine;  // "TThreadSend::Execute", "TThreadSendContinuous::Execute"
  const char* send_failed;   // its "EthernetCom->SendData Failed\t(...)" text
};
const SenderTexts& TextsOf(ExchangeSender sender);

// "Event <event> <what>\t(<routine>)": how a sender reports a wait that failed.
void ReportWait(CComManagement& c, ExchangeSender sender, const char* event, const char* what);

class CExchangeDriver {
 public:
  CExchangeDriver(CComManagement& owner, platform::EventLoop& loop);
  CExchangeDriver(const CExchangeDriver&) = delete;
  CExchangeDriver& operator=(const CExchangeDriver&) = delete;

  // The token holder (a host thread or the loop) has begun exchange `id`: sends its first
  // slot. The others leave from the loop as the answers come. A refused send ends the
  // exchange (CComManagement::ExchangeEnded does what follows).
  void Start(uint64_t id);
  // Loop thread, after a slot's answer: sends the next slot of the exchange driven.
  void Advance();
  // Loop thread: runs the senders again in `delay_ms`, while the connection waits to be
  // back in step with the module.
  void LookAgainIn(int delay_ms);
  // Loop thread: no timer fires after this returns.
  void Stop();

 private:
  void SendSlot(uint64_t id, int32_t index);
  // Loop thread: ends the exchange at its deadline, logged as a failed wait for
  // HevMultiplePacket (slots remain) or HevAck (the last slot's answer).
  void OnDeadline();

  CComManagement& c_;
  std::atomic<uint64_t> current_{0};  // the exchange driven
  platform::LoopTimer deadline_timer_;
  platform::LoopTimer resync_timer_;
};
