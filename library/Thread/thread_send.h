// TThreadSend: the on-demand sender of one connection. Each _Brivex_SendData_MAINPORT
// asks for one exchange through NewSend: take the HevSync token, build the request, send
// its slots one by one, each after the answer to the previous one, wait for the last
// answer, and give the token back.
//
// When the token is free at that moment, the host's own thread takes it, builds and
// sends the first slot, so that the request leaves without waiting for this thread to
// wake up. A one-frame exchange is then ended by the receive path when the answer comes
// (see CComManagement::HostExchange), and this thread wakes only if the answer is late;
// a longer one is handed to this thread for its other slots. When the token is busy,
// this thread does the whole exchange once it gets the token.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event.h"
#include "platform/thread.h"

class CComManagement;

class TThreadSend : public platform::Thread {
 public:
  static constexpr int kWaitMs = 3000;

  explicit TThreadSend(CComManagement* owner);
  ~TThreadSend() override;

  // Host side: one exchange, once the caller has taken ReadyToSend. Never blocks.
  void NewSend();

  CComManagement* const ComManagement;

 protected:
  void Execute() override;

 private:
  bool BuildCycle();  // false (host released) when there is nothing to send
  bool SendSlot(int32_t index);
  void FinishCycle();  // the other slots and the wait for the last answer
  void EndOverdueExchange();
  void Report(const char* event, platform::WaitResult result);

  // Set by a host thread that started a cycle of several slots, for this thread to finish.
  std::atomic<bool> HostStarted{false};
  // A send this thread has to carry out whole (the token was busy when it was asked).
  std::atomic<bool> SendPending{false};
  // The cycle in progress: written by whoever holds the token and started it, and handed
  // over through HevNewSend.
  int32_t Slots = 0;
  bool ReplyExpected = false;
};
