// Worker thread with terminate and cooperative suspension.
//
// Suspension is cooperative: Suspend() only raises a flag; the body parks itself at
// its next WaitWhileSuspended() call. Suspended() reports the flag, so other threads
// see the suspended state as soon as it is asked for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

class Thread {
 public:
  // A thread created suspended does not enter Execute() until resumed; one terminated
  // before it ever ran never enters it.
  explicit Thread(bool create_suspended);
  virtual ~Thread();  // Derived destructors must call Terminate() and WaitFor() first.
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts Execute() on a new thread. Separate from the constructor so that the
  // derived object is complete before its body runs.
  void Start();
  void Resume();
  void Suspend();
  bool Suspended() const;
  void Terminate();  // Also releases a parked body so that it can see the mark.
  bool Terminated() const;
  void WaitFor();  // Joins; safe to call more than once; no-op on the thread itself.

  static void Yield();

 protected:
  virtual void Execute() = 0;
  // Parks while suspended; returns false once terminated.
  bool WaitWhileSuspended();

 private:
  std::mutex join_mutex_;  // guards thread_ between Start and WaitFor
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> suspended_;
  std::atomic<bool> terminated_{false};
};

}  // namespace platform
