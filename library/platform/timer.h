// Periodic timer that sets an Event every period on an absolute schedule, so the
// period does not drift with the time the woken thread spends per cycle.
// One library-wide timer thread serves every timer; it only sets events.
#pragma once

#include <cstdint>

namespace platform {

class Event;

class PeriodicTimer {
 public:
  // Starts at once; the first tick comes one period from now.
  PeriodicTimer(int period_ms, Event& target);
  // Stops the timer; once it returns, the target is never set by this timer again.
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  bool Running() const { return id_ >= 0; }
  // Ticks that fell while the previous one had not been taken yet (merged ticks).
  uint64_t MergedTicks() const;

 private:
  int id_ = -1;
};

}  // namespace platform
