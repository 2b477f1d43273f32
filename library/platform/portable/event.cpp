// Auto-reset event on a mutex and a condition variable.
#include "platform/event.h"

#include <chrono>

namespace platform {

const char* WaitFailureText(WaitResult result) {
  switch (result) {
    case WaitResult::Timeout:
      return "Timeout reached";
    case WaitResult::Abandoned:
      return "Abandoned";
    default:
      return "Unknown error";
  }
}

Event::Event(bool initially_set) : set_(initially_set) {}

void Event::Set() {
  // Notify under the lock: a woken waiter may destroy the event as soon as it returns.
  MutexLock lock(mutex_);
  set_ = true;
  cv_.notify_one();
}

void Event::Reset() {
  MutexLock lock(mutex_);
  set_ = false;
}

WaitResult Event::Wait(int timeout_ms) {
  MutexLock lock(mutex_);
  if (timeout_ms == 0) {
    // A test of the state, not a wait: a timed wait of zero still enters the kernel and
    // leaves the mutex marked contended, which costs the event thread two system calls
    // each time a polling tick finds the token taken.
    if (!set_) return WaitResult::Timeout;
  } else if (timeout_ms < 0) {
    while (!set_) cv_.wait(lock);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!set_) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !set_) {
        return WaitResult::Timeout;
      }
    }
  }
  set_ = false;
  return WaitResult::Signaled;
}

}  // namespace platform
