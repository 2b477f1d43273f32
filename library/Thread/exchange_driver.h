// The slot loop of both senders: sends the slots of an exchange one by one, each after
// the answer to the one before, and waits for the exchange to end.
#pragma once

#include <cstdint>

#include "Commanagement/exchange.h"

class CComManagement;
namespace platform {
class Thread;
}

// How a sender names itself in its log entries.
struct SenderTexts {
  ExchangeSender sender;
  const char* wait_routine;  // "TThreadSend::Execute", "TThreadSendContinuous::Execute"
  const char* send_failed;   // its "EthernetCom->SendData Failed\t(...)" text
};

// Sends slot `index` of exchange `id`; false when the exchange is over or the thread is
// terminated. A refused send is logged, ends the exchange and, for the on-demand
// sender, releases the host (ReadyToSend).
bool SendExchangeSlot(CComManagement& c, const platform::Thread& thread, uint64_t id, int32_t index,
                      const SenderTexts& texts);

// Sends slots `first` and after of exchange `id` and returns once it has ended, or the
// thread is terminated. An answer that does not come within the wait ends the exchange
// by time-out: logged as a failed wait for HevMultiplePacket (between slots) or HevAck
// (after the last), and, for the on-demand sender, the host is released.
void DriveExchange(CComManagement& c, const platform::Thread& thread, uint64_t id, int32_t first,
                   const SenderTexts& texts);
