// Auto-reset event on one futex word (see event.h for its layout).
#include "platform/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

constexpr uint32_t kSetBit = 1;
constexpr uint32_t kOneWaiter = 2;

// Sleeps while *word == expected, until woken or the absolute monotonic deadline (none
// when null). Spurious returns are fine: the caller looks at the word again.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
          expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
          nullptr, 0);
}

bool Reached(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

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

Event::Event(bool initially_set) : word_(initially_set ? kSetBit : 0) {}

void Event::Set() {
  // The event is not touched after this exchange (a woken waiter may destroy it as soon
  // as it returns); the wake only names the address, which the kernel tolerates.
  const uint32_t before = word_.fetch_or(kSetBit);
  if (before >= kOneWaiter) FutexWakeOne(&word_);
}

void Event::Reset() {
  word_.fetch_and(~kSetBit);
}

WaitResult Event::Wait(int timeout_ms) {
  timespec deadline{};
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      ++deadline.tv_sec;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  uint32_t seen = word_.load();
  for (;;) {
    if ((seen & kSetBit) != 0) {
      if (word_.compare_exchange_weak(seen, seen & ~kSetBit)) return WaitResult::Signaled;
      continue;  // seen was refreshed
    }
    if (timeout_ms >= 0 && Reached(deadline)) return WaitResult::Timeout;
    // Counted as a sleeper before sleeping, so that a Set in between either sees the
    // count and wakes, or changes the word and the futex does not sleep at all.
    if (!word_.compare_exchange_weak(seen, seen + kOneWaiter)) continue;
    FutexWait(&word_, seen + kOneWaiter, timeout_ms >= 0 ? &deadline : nullptr);
    seen = word_.fetch_sub(kOneWaiter) - kOneWaiter;
  }
}

}  // namespace platform
