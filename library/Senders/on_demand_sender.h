// COnDemandSender: the on-demand sender of one connection (no thread of its own). Each
// _Brivex_SendData_MAINPORT asks for one exchange through NewSend: take the send token,
// build the request and begin the exchange (CExchange), which the exchange driver sends
// slot by slot and which gives the token back when it ends.
//
// When the token is free at that moment, the host's own thread takes it, builds and
// sends the first slot, so that the request leaves without waiting for the loop; the
// other slots leave from the loop as answers come. When the token is busy, the send
// waits in the connection's loop, which carries it out whole once the token comes back,
// or gives up after kWaitMs ("Event HevSync Timeout reached").
#pragma once

#include <atomic>
#include <cstdint>

#include "Commanagement/exchange.h"
#include "platform/timer.h"

class CComManagement;
namespace platform {
class EventLoop;
}

class COnDemandSender {
 public:
  static constexpr int kWaitMs = CExchange::kWaitMs;

  COnDemandSender(CComManagement* owner, platform::EventLoop& loop);
  COnDemandSender(const COnDemandSender&) = delete;
  COnDemandSender& operator=(const COnDemandSender&) = delete;

  // Host side: one exchange, once the caller has taken the host's turn (TakeHostTurn). Never
  // blocks.
  void NewSend();

  // Loop thread, with the token held: carries out the waiting send. False (the token
  // still held) when none waits.
  bool TakeTurn();
  // Loop thread: no timer fires after this returns.
  void Stop();

  // A send waits for the token.
  std::atomic<bool> SendPending{false};
  CComManagement* const ComManagement;

 private:
  // With the token held: builds and begins the exchange; 0 (token given back, host
  // released) when there is nothing to send.
  uint64_t BuildExchange();
  void OnSyncTimeout();

  platform::LoopTimer SyncTimer;  // how long a waiting send waits for the token
};
