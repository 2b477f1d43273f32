// Unnamed auto-reset event: Set wakes exactly one waiter (or stays set until one comes).
#pragma once

#include <condition_variable>
#include <mutex>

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
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace platform
