// TimerEvent and PeriodicTimer on Windows: the multimedia timer, whose periodic schedule
// is absolute, sets an auto-reset tick event straight from the system's timer thread;
// Set uses a second auto-reset event, and Wait takes either. The header keeps the two
// handles in its int members, which 64-bit Windows defines as safe (HandleToLong).
#include <windows.h>
// clang-format off: the multimedia header needs windows.h before it
#include <mmsystem.h>
// clang-format on

#include <map>
#include <mutex>

#include "platform/timer.h"

namespace platform {

namespace {

HANDLE Handle(int value) {
  return LongToHandle(value);
}

// The multimedia timer of each event, one at a time: a new schedule replaces the old one.
std::mutex& TimersLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<const TimerEvent*, UINT>& Timers() {
  static auto* timers = new std::map<const TimerEvent*, UINT>;
  return *timers;
}

// Ends the event's timer; TIME_KILL_SYNCHRONOUS: no call of it runs once this returns.
void KillTimerOf(const TimerEvent* event) {
  UINT id = 0;
  {
    std::lock_guard<std::mutex> lock(TimersLock());
    auto it = Timers().find(event);
    if (it == Timers().end()) return;
    id = it->second;
    Timers().erase(it);
  }
  timeKillEvent(id);
}

void KeepTimerOf(const TimerEvent* event, UINT id) {
  std::lock_guard<std::mutex> lock(TimersLock());
  Timers()[event] = id;
}

}  // namespace

TimerEvent::TimerEvent()
    : timer_fd_(HandleToLong(CreateEventW(nullptr, FALSE, FALSE, nullptr))),
      wake_fd_(HandleToLong(CreateEventW(nullptr, FALSE, FALSE, nullptr))) {}

TimerEvent::~TimerEvent() {
  KillTimerOf(this);
  if (Handle(timer_fd_) != nullptr) CloseHandle(Handle(timer_fd_));
  if (Handle(wake_fd_) != nullptr) CloseHandle(Handle(wake_fd_));
}

void TimerEvent::Set() {
  SetEvent(Handle(wake_fd_));
}

void TimerEvent::Reset() {
  Take(true, true);
}

void TimerEvent::SetAfter(int delay_ms) {
  KillTimerOf(this);
  const UINT id = timeSetEvent(delay_ms < 1 ? 1 : static_cast<UINT>(delay_ms), 1,
                               reinterpret_cast<LPTIMECALLBACK>(Handle(timer_fd_)), 0,
                               TIME_ONESHOT | TIME_CALLBACK_EVENT_SET | TIME_KILL_SYNCHRONOUS);
  if (id != 0) KeepTimerOf(this, id);
}

bool TimerEvent::Take(bool timer, bool wake) {
  bool taken = false;
  if (timer && WaitForSingleObject(Handle(timer_fd_), 0) == WAIT_OBJECT_0) taken = true;
  if (wake && WaitForSingleObject(Handle(wake_fd_), 0) == WAIT_OBJECT_0) taken = true;
  return taken;
}

WaitResult TimerEvent::Wait(int timeout_ms) {
  const HANDLE handles[2] = {Handle(timer_fd_), Handle(wake_fd_)};
  const DWORD result = WaitForMultipleObjects(
      2, handles, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
    Take(true, true);  // success consumes both the set state and a tick
    return WaitResult::Signaled;
  }
  if (result == WAIT_TIMEOUT) return WaitResult::Timeout;
  if (result == WAIT_ABANDONED_0 || result == WAIT_ABANDONED_0 + 1) return WaitResult::Abandoned;
  return WaitResult::Failed;
}

PeriodicTimer::PeriodicTimer(int period_ms, TimerEvent& target)
    : target_(target), merged_at_start_(target.merged_.load()) {
  KillTimerOf(&target);
  // Called on the system's timer thread: a tick that finds the last one untaken merges.
  auto tick = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) CALLBACK {
    auto* event = reinterpret_cast<TimerEvent*>(user);
    const HANDLE ticks = Handle(event->timer_fd_);
    if (WaitForSingleObject(ticks, 0) == WAIT_OBJECT_0) ++event->merged_;
    SetEvent(ticks);
  };
  const UINT id = timeSetEvent(period_ms < 1 ? 1 : static_cast<UINT>(period_ms), 1, tick,
                               reinterpret_cast<DWORD_PTR>(&target),
                               TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
  running_ = id != 0;
  if (running_) KeepTimerOf(&target, id);
}

PeriodicTimer::~PeriodicTimer() {
  if (running_) KillTimerOf(&target_);
}

uint64_t PeriodicTimer::MergedTicks() const {
  return target_.merged_.load() - merged_at_start_;
}

}  // namespace platform
