// The Sent/Written marks a build leaves for Registers, handed from the builder (any
// thread holding the send token) to the receive path (loop thread), which applies them
// before it decodes: builders never write Registers themselves.
#pragma once

#include "Commanagement/register_table.h"
#include "platform/thread_annotations.h"

// What a build does to the Sent/Written marks of Registers, and that it clears
// I2CReceived and ScanReceived.
struct RegisterMarks {
  bool Written[wire::kAddressCount];  // by address: Written, or Sent for a command
};

// The marks of the last build, handed from the builder (any thread holding the send
// token) to the receive path (loop thread), which applies them before it decodes.
class CPendingMarks {
 public:
  void Publish(const RegisterMarks& marks) EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    marks_ = marks;
    set_ = true;
  }
  // False if no build published since the last take.
  bool Take(RegisterMarks* marks) EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    if (!set_) return false;
    *marks = marks_;
    set_ = false;
    return true;
  }

 private:
  platform::Mutex lock_;
  RegisterMarks marks_ GUARDED_BY(lock_) = {};
  bool set_ GUARDED_BY(lock_) = false;
};
