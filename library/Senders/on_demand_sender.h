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

#include "Commanagement/Commanagement.h"
#include "Commanagement/exchange.h"
#include "platform/thread_annotations.h"
#include "platform/timer.h"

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

  // A send waits for the token (cheap; any thread).
  bool SendWaiting() const { return SendPending.load(); }
  // Loop thread, with the token held: claims the waiting send for this turn. False when
  // none waits.
  bool ClaimWaitingSend() { return SendPending.exchange(false); }
  // Loop thread, after ClaimWaitingSend, with the token handed over: carries the send out.
  // The token goes to its exchange, or back when nothing was sent.
  void TakeTurn();
  // Loop thread: no timer fires after this returns.
  void Stop();

 private:
  // With the token held: builds and begins the exchange, which owns the token from then
  // on; 0 (token given back, host released) when there is nothing to send.
  uint64_t BuildExchange() RELEASE(ComManagement->SendToken());
  void OnSyncTimeout();

  // Set by the host's send that found the token busy, cleared by the loop.
  std::atomic<bool> SendPending{false};
  CComManagement* const ComManagement;
  platform::LoopTimer SyncTimer;  // how long a waiting send waits for the token
};
