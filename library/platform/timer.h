// Timers served by the loop of their connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class EventLoop;

// A timer whose callback runs on its loop's thread, in turn with every other callback of
// that loop. A backend serves all timers of a loop from one source (Linux: one timerfd
// armed for the nearest deadline), so a timer costs no thread and no descriptor.
//
// Contract:
//  - Start, Stop and the destructor: any thread, whatever the callback is doing meanwhile.
//    Start never waits. Stop (and the destructor) outside the loop's work waits for the
//    callback in progress (on Windows, for any work of the loop in progress), so it must
//    not be called holding a lock the callback takes; inside the loop's work, the
//    callback itself included, it waits for nothing.
//  - After Stop or the destructor returns, the callback does not run again and nothing it
//    captured is touched, unconditionally: a restart made by the call it waited for is
//    undone too. From inside the callback, the call in progress finishes normally. A
//    Start from another thread that races the Stop is the caller's to order.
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
  // First due first_delay_ms from now (<= 0: at once), then every period after that.
  void StartPeriodicAfter(int first_delay_ms, int period_ms);
  void StartOnce(int delay_ms);  // due once, delay_ms from now (<= 0: at once)
  void Stop();
  bool Running() const;

  struct State;  // the backend's

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
