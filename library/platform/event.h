// Unnamed auto-reset event: Set wakes exactly one waiter (or stays set until one comes).
#pragma once

#include "platform/thread_annotations.h"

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

  void Set() EXCLUDES(mutex_);
  void Reset() EXCLUDES(mutex_);
  // timeout_ms < 0 waits without limit. Success consumes the set state.
  WaitResult Wait(int timeout_ms) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  CondVar cv_;
  bool set_ GUARDED_BY(mutex_);
};

}  // namespace platform
