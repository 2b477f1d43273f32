// One detached thread waits on a high-resolution waitable timer armed for the earliest
// request, and on an event that says the earliest request has changed.
#include "platform/win32/wake_clock.h"

#include <map>
#include <mutex>

namespace platform::win32 {
namespace {

constexpr auto kRetry = std::chrono::milliseconds(1);

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

class WakeClock {
 public:
  static WakeClock& Instance() {
    // Never destroyed: its thread runs until the process ends.
    static WakeClock* clock = new WakeClock;
    return *clock;
  }

  void Request(HWND window, UINT message, Clock::time_point when) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[window] = Entry{message, when};
    if (when < armed_for_) SetEvent(changed_);
  }

  void Cancel(HWND window) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.erase(window);
  }

 private:
  struct Entry {
    UINT message;
    Clock::time_point when;
  };

  WakeClock() {
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
    // Older systems have no high-resolution timer; the ordinary one still works, coarser.
    if (timer_ == nullptr) timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, &WakeClock::ThreadMain, this, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
  }

  static DWORD WINAPI ThreadMain(void* self) {
    static_cast<WakeClock*>(self)->Run();
    return 0;
  }

  void Run() {
    for (;;) {
      Clock::time_point next = Clock::time_point::max();
      Clock::time_point now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = requests_.begin(); it != requests_.end();) {
          if (it->second.when <= now) {
            if (PostMessageW(it->first, it->second.message, 0, 0) ||
                GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
              it = requests_.erase(it);
              continue;
            }
            // The thread's queue is full: the wake-up is not lost, it is tried again soon.
            it->second.when = now + kRetry;
          }
          if (it->second.when < next) next = it->second.when;
          ++it;
        }
        armed_for_ = next;
      }
      if (next == Clock::time_point::max()) {
        WaitForSingleObject(changed_, INFINITE);
        continue;
      }
      // Relative due time in units of 100 ns, negative; at least one unit.
      const auto ticks =
          std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count() / 100;
      LARGE_INTEGER due;
      due.QuadPart = -(ticks > 0 ? ticks : 1);
      if (!SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(changed_, 1);  // no timer: fall back to a 1 ms poll
        continue;
      }
      const HANDLE handles[2] = {timer_, changed_};
      WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
  }

  std::mutex mutex_;
  std::map<HWND, Entry> requests_;
  Clock::time_point armed_for_ = Clock::time_point::max();  // guarded by mutex_
  HANDLE timer_ = nullptr;
  HANDLE changed_ = nullptr;
};

}  // namespace

void PostMessageAt(HWND window, UINT message, Clock::time_point when) {
  WakeClock::Instance().Request(window, message, when);
}

void CancelMessageAt(HWND window) {
  WakeClock::Instance().Cancel(window);
}

}  // namespace platform::win32
