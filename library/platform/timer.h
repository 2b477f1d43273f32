// A periodic timer and the event it sets. The tick comes from the kernel straight to the
// thread that waits on the event, on an absolute schedule: no thread relays it, and the
// period does not drift with the time the woken thread spends per cycle.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event.h"

namespace platform {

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
