// Unnamed auto-reset event: Set wakes exactly one waiter (or stays set until one comes).
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

enum class WaitResult { Signaled, Timeout, Abandoned, Failed };

inline constexpr int kInfinite = -1;

// The text a failed wait is reported with: "Timeout reached", "Abandoned", "Unknown error".
const char* WaitFailureText(WaitResult result);

class Event {
 public:
  explicit Event(bool initially_set);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // timeout_ms < 0 waits without limit. Success consumes the set state.
  WaitResult Wait(int timeout_ms);

 private:
  // Bit 0: set. The bits above: the count of sleeping waiters. One word, so that Set
  // touches the event once and a waiter is woken once (every wake-up is a cross-thread
  // hop, and on this machine those are the cost of an exchange).
  std::atomic<uint32_t> word_;
};

}  // namespace platform
