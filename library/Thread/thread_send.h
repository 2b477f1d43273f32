// TThreadSend: the on-demand sender of one connection. Each _Brivex_SendData_MAINPORT
// wakes it through HevNewSend; it takes the HevSync token, builds the request, sends
// its slots one by one, each after the answer to the previous one, waits for the last
// answer, and gives the token back.
#pragma once

#include "platform/event.h"
#include "platform/thread.h"

class CComManagement;

class TThreadSend : public platform::Thread {
 public:
  static constexpr int kWaitMs = 3000;

  explicit TThreadSend(CComManagement* owner);
  ~TThreadSend() override;

  CComManagement* const ComManagement;

 protected:
  void Execute() override;

 private:
  void RunCycle();
  void Report(const char* event, platform::WaitResult result);
};
