// TThreadSendContinuous: the repetitive sender of one connection. While polling runs it
// sends the repetitive set once per tick of its periodic timer, between the on-demand
// sender's exchanges (each takes the HevSync token to build, and its exchange gives it
// back when it ends).
//
// Suspension is cooperative: the thread parks only at the top of its loop, where it
// holds no token, so a suspended sender never holds HevSync and never starts a cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/event.h"
#include "platform/thread.h"
#include "platform/timer.h"

class CComManagement;

class TThreadSendContinuous : public platform::Thread {
 public:
  static constexpr int kWaitMs = 3000;
  static constexpr int32_t kDefaultPeriodMs = 100;

  // Created parked, its timer already running.
  explicit TThreadSendContinuous(CComManagement* owner);
  ~TThreadSendContinuous() override;

  // Host-side operations (any host thread).
  void StartPolling();                   // StopAsked = false, then resume
  void StopPolling();                    // StopAsked = true: parks after its next tick
  void ChangePeriod(int32_t period_ms);  // new timer; running or parked as before
  void SuspendPolling();                 // parks at the top of the loop

  uint64_t MergedTicks() const;  // ticks of the current timer that fell on a busy thread

  std::atomic<int32_t> Period{kDefaultPeriodMs};
  std::atomic<uint64_t> Cycles{0};  // cycles started since construction
  std::atomic<bool> StopAsked{false};
  CComManagement* const ComManagement;

 protected:
  void Execute() override;

 private:
  void RunCycle();
  void Report(const char* event, platform::WaitResult result);

  // Keeps the self-suspension at the end of a cycle, the host's start and stop and
  // the timer swap apart, so that a start is never lost to a stop being acted on.
  mutable std::mutex ControlLock;
  std::unique_ptr<platform::PeriodicTimer> Timer;
};
