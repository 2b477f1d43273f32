// Timers. LoopTimer is served by the loop of its connection; TimerEvent and PeriodicTimer
// (a kernel tick straight to a waiting thread) are leaving with the threads that wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event.h"

namespace platform {

class EventLoop;

// A timer whose callback runs on its loop's thread, in turn with every other callback of
// that loop. A backend serves all timers of a loop from one source (Linux: one timerfd
// armed for the nearest deadline), so a timer costs no thread and no descriptor.
//
// Contract:
//  - Start/Stop: any thread; they never wait for the loop, except that Stop off the loop
//    thread waits for this timer's callback in progress. Neither may be called holding a
//    lock the callback takes (Stop would wait for it).
//  - After Stop (or the destructor) returns, the callback does not run again; from inside
//    the callback itself, Stop takes effect at once and the call in progress finishes.
//  - Periodic: due at start + k * period, k = 1, 2, ...: an absolute schedule that does
//    not drift with the time a callback or the loop takes. Due times that pass while the
//    loop is busy are merged into one call, which is told how many it stands for.
//  - The callback may restart or stop its own timer.
class LoopTimer {
 public:
  // ticks: the due times this call stands for (1, or more when the loop fell behind).
  using Callback = std::function<void(uint64_t ticks)>;

  LoopTimer(EventLoop& loop, Callback on_due);
  ~LoopTimer();  // Stop()
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Replaces any schedule the timer had.
  void StartPeriodic(int period_ms);  // first due one period from now; period >= 1
  void StartOnce(int delay_ms);       // due once, delay_ms from now (<= 0: at once)
  void Stop();
  bool Running() const;

  struct State;  // the backend's

 private:
  std::shared_ptr<State> state_;
};

// Auto-reset event that a PeriodicTimer sets on every tick, or a single delayed set,
// and that any thread may set too. Ticks that fall while it is still set merge.
class TimerEvent {
 public:
  TimerEvent();
  ~TimerEvent();
  TimerEvent(const TimerEvent&) = delete;
  TimerEvent& operator=(const TimerEvent&) = delete;

  void Set();
  void Reset();
  // Sets the event once, `delay_ms` from now, in place of any schedule it had: a
  // deadline that wakes the waiter only if nothing else has happened by then.
  void SetAfter(int delay_ms);
  // timeout_ms < 0 waits without limit. Success consumes the set state and every tick.
  WaitResult Wait(int timeout_ms);

 private:
  friend class PeriodicTimer;
  bool Take(bool timer, bool wake);

  int timer_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<uint64_t> merged_{0};  // ticks that fell while an earlier one was untaken
};

class PeriodicTimer {
 public:
  // Starts at once; the first tick comes one period from now. One timer at a time per
  // event: a new one replaces the schedule of the one before.
  PeriodicTimer(int period_ms, TimerEvent& target);
  // Stops the timer; once it returns, the target is never set by this timer again.
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  bool Running() const { return running_; }
  // Ticks of this timer that merged with an earlier one not taken yet.
  uint64_t MergedTicks() const;

 private:
  TimerEvent& target_;
  uint64_t merged_at_start_ = 0;
  bool running_ = false;
};

}  // namespace platform
