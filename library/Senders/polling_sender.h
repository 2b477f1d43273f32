// CPollingSender: the repetitive sender of one connection (no thread of its own).
// While polling runs, its loop timer ticks on an absolute schedule, and each tick starts
// one cycle in the connection's loop: take the send token, build the repetitive set
// and begin its exchange, which gives the token back when it ends. A tick that falls
// while a cycle is still outstanding (or the token is busy) waits for it; ticks that fall
// while one already waits merge with it and are counted.
//
// Parked (the initial state, after a stop or a reset) it starts no cycle and its timer
// does not run. A start runs a cycle at once, then one per tick; a stop parks it at the
// next tick. While the connection is not open, ticks start no cycle: nothing could go
// out, and a closed connection says once that polling waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Commanagement/Commanagement.h"
#include "platform/thread_annotations.h"
#include "platform/timer.h"

namespace platform {
class EventLoop;
}

class CPollingSender {
 public:
  static constexpr int kWaitMs = 3000;
  static constexpr int32_t kDefaultPeriodMs = 100;

  CPollingSender(CComManagement* owner, platform::EventLoop& loop);
  CPollingSender(const CPollingSender&) = delete;
  CPollingSender& operator=(const CPollingSender&) = delete;

  // Host-side operations (any host thread); none waits for the loop.
  void StartPolling();  // clears a stop asked; runs a cycle at once
  void StopPolling();   // asks for a stop: parks at its next tick
  // Only the period: the next tick comes one new period after the last one (at once if
  // that has passed); the period in force changes nothing. Running or parked as before.
  void ChangePeriod(int32_t period_ms);
  void SuspendPolling();  // parks now; an outstanding cycle still ends

  bool Suspended() const;
  uint64_t MergedTicks() const;  // ticks that fell while a cycle was outstanding or due
  int32_t PeriodMs() const { return Period.load(); }
  uint64_t CyclesTaken() const { return Cycles.load(); }  // sent or not (no connection)
  // A cycle is due (cheap; any thread).
  bool CycleWanted() const { return Wanted.load(); }

  // Loop thread, with the token held: claims the due cycle for this turn. False when
  // none is due.
  bool ClaimDueCycle();
  // Loop thread, after ClaimDueCycle, with the token handed over: starts the cycle. The
  // token goes to its exchange, or back when nothing was sent (the connection is not
  // open, or the set holds nothing).
  void TakeTurn();
  // Loop thread: no timer fires after this returns.
  void Stop();

 private:
  void OnTick(uint64_t ticks);
  void OnSyncTimeout();
  void RunCycle() RELEASE(ComManagement->SendToken());

  std::atomic<int32_t> Period{kDefaultPeriodMs};
  std::atomic<uint64_t> Cycles{0};  // cycles due and taken
  std::atomic<bool> StopAsked{false};
  CComManagement* const ComManagement;
  // Keeps the host's start, stop, reset and period change apart from the tick's own stop,
  // so that a start is never lost to a stop being acted on.
  mutable platform::Mutex ControlLock;
  bool Running GUARDED_BY(ControlLock) = false;
  std::chrono::steady_clock::time_point LastTick
      GUARDED_BY(ControlLock){};        // the start or the last tick
  std::atomic<bool> WaitLogged{false};  // "polling waits" is logged once per closing
  std::atomic<bool> Wanted{false};      // a cycle is due
  std::atomic<uint64_t> Merged{0};
  platform::LoopTimer Timer;      // the polling schedule
  platform::LoopTimer SyncTimer;  // how long a due cycle waits for the token
};
