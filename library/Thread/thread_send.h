// TThreadSend: the on-demand sender of one connection. Each _Brivex_SendData_MAINPORT
// asks for one exchange through NewSend: take the HevSync token, build the request and
// begin the exchange (CExchange), which sends its slots one by one, each after the
// answer to the one before, and gives the token back when it ends.
//
// When the token is free at that moment, the host's own thread takes it, builds and
// sends the first slot, so that the request leaves without waiting for this thread to
// wake up. A one-slot exchange is then ended by the receive path when the answer comes,
// and this thread wakes only at its deadline; a longer one is handed to this thread for
// its other slots. When the token is busy, this thread does the whole exchange once it
// gets the token.
#pragma once

#include <atomic>
#include <cstdint>

#include "Commanagement/exchange.h"
#include "platform/event.h"
#include "platform/thread.h"

class CComManagement;

class TThreadSend : public platform::Thread {
 public:
  static constexpr int kWaitMs = CExchange::kWaitMs;

  explicit TThreadSend(CComManagement* owner);
  ~TThreadSend() override;

  // Host side: one exchange, once the caller has taken ReadyToSend. Never blocks.
  void NewSend();

  CComManagement* const ComManagement;

 protected:
  void Execute() override;

 private:
  // With the token held: builds and begins the exchange; 0 (token given back, host
  // released) when there is nothing to send.
  uint64_t BuildExchange();
  void WatchHostExchange();
  void Report(const char* event, platform::WaitResult result);

  // A send this thread has to carry out whole (the token was busy when it was asked).
  std::atomic<bool> SendPending{false};
  // Exchanges begun on a host thread: one of several slots whose others this thread
  // sends, and one of one slot whose deadline this thread watches.
  std::atomic<uint64_t> HandedOver{0};
  std::atomic<uint64_t> HostExchange{0};
};
