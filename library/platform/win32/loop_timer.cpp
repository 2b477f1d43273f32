// LoopTimer on Windows: a timer of its loop's MessageLoop, served by the process's
// wake-up clock. A restart replaces the loop timer; a tick of the old one still waiting
// for its turn then finds it gone and is dropped.
#include <mutex>
#include <utility>

#include "platform/timer.h"
#include "platform/win32/loop_backend.h"

namespace platform {

struct LoopTimer::State {
  std::shared_ptr<win32::MessageLoop> loop;
  std::shared_ptr<win32::MessageLoop::Source> source;
  std::shared_ptr<const Callback> on_due;
  mutable std::mutex mutex;
  win32::MessageLoop::TimerId id = 0;  // guarded by mutex; 0 when stopped

  void Start(win32::Clock::time_point first, win32::Clock::duration period) {
    win32::MessageLoop::TimerId old = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      old = id;
      id = loop->StartTimer(source, first, period,
                            [on_due = on_due](uint64_t merged) { (*on_due)(merged + 1); });
    }
    if (old != 0) loop->DropTimer(old);
  }
};

LoopTimer::LoopTimer(EventLoop& loop, Callback on_due) : state_(std::make_shared<State>()) {
  state_->loop = loop.Backend().loop;
  state_->source = state_->loop->AddSource();
  state_->on_due = std::make_shared<const Callback>(std::move(on_due));
}

LoopTimer::~LoopTimer() {
  Stop();
}

void LoopTimer::StartPeriodic(int period_ms) {
  StartPeriodicAfter(period_ms < 1 ? 1 : period_ms, period_ms);
}

void LoopTimer::StartPeriodicAfter(int first_delay_ms, int period_ms) {
  const auto period = std::chrono::milliseconds(period_ms < 1 ? 1 : period_ms);
  state_->Start(
      win32::Clock::now() + std::chrono::milliseconds(first_delay_ms < 0 ? 0 : first_delay_ms),
      period);
}

void LoopTimer::StartOnce(int delay_ms) {
  state_->Start(win32::Clock::now() + std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms),
                win32::Clock::duration::zero());
}

void LoopTimer::Stop() {
  // With the loop held, no call of this timer runs meanwhile, so none can restart it
  // between the look at its id and the drop: one pass stops whatever it started last.
  // Holding waits for the loop's work in progress; inside that work it is at once.
  State& state = *state_;
  state.loop->RunSync([&state] {
    win32::MessageLoop::TimerId old = 0;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      old = std::exchange(state.id, 0);
    }
    if (old != 0) state.loop->DropTimer(old);
  });
}

bool LoopTimer::Running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->id != 0 && state_->loop->TimerScheduled(state_->id);
}

}  // namespace platform
