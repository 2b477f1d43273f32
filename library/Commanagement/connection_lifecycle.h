// ConnectionLifecycle: where one connection stands between its opening and its end, and
// whether a host callback of it is running. Every path that may call the host or build
// a transport (the main-port and RS-232 hooks, the state report, the senders' posted
// work, the destructor) asks here, so that "is this connection going away" has one
// answer.
//
//   Opening --Attached--> Open --BeginClosing--> Closing --Closed--> Closed
//   (BeginClosing also from Opening: closed before its transport was built.)
//
// Closing: a close has begun; the transport is being disconnected, which waits for a
// running hook and still reports the closing state to the host. Closed: disconnected;
// nothing reaches the host any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/thread_annotations.h"

class ConnectionLifecycle {
 public:
  enum class Phase : uint8_t { Opening, Open, Closing, Closed };
  // What a path is about to do.
  enum class Act : uint8_t {
    BuildTransport,  // create and install the transport
    DeliverData,     // hand received data to the host's data callback
    ReportState,     // hand a transport state change to the host's state callback
  };

  ConnectionLifecycle() = default;
  ConnectionLifecycle(const ConnectionLifecycle&) = delete;
  ConnectionLifecycle& operator=(const ConnectionLifecycle&) = delete;

  // The one question: may `act` still happen now.
  bool May(Act act) const {
    const Phase phase = phase_.load(std::memory_order_acquire);
    switch (act) {
      case Act::BuildTransport:
      case Act::DeliverData:
        return phase == Phase::Opening || phase == Phase::Open;
      case Act::ReportState:
        return phase != Phase::Closed;
    }
    return false;
  }
  Phase Now() const { return phase_.load(std::memory_order_acquire); }

  // Transitions. Attached and BeginClosing are called under the transport's lock, so that
  // a transport is never installed after a close has begun.
  void Attached() {
    Phase expected = Phase::Opening;
    phase_.compare_exchange_strong(expected, Phase::Open, std::memory_order_acq_rel);
  }
  void BeginClosing() {
    // Several closes may run at once: none takes a closed connection back to closing.
    Phase phase = phase_.load(std::memory_order_acquire);
    while (phase != Phase::Closing && phase != Phase::Closed &&
           !phase_.compare_exchange_weak(phase, Phase::Closing, std::memory_order_acq_rel)) {
    }
  }
  void Closed() { phase_.store(Phase::Closed, std::memory_order_release); }

  // --- Host data callbacks (main port and RS-232) ---
  // Around every host data callback: a close from inside it sets *destroyed, and one
  // on another thread waits (AwaitCallbacks) until LeaveCallback. LeaveCallback is not
  // called once *destroyed is set: the connection is gone.
  void EnterCallback(bool* destroyed) EXCLUDES(callback_lock_) {
    *destroyed = false;
    platform::MutexLock lock(callback_lock_);
    destroyed_flag_ = destroyed;
    callback_thread_ = std::this_thread::get_id();
    in_callback_ = true;
  }
  void LeaveCallback() EXCLUDES(callback_lock_) {
    // The last touch of this connection by the callback's thread: a destructor waiting on
    // another thread goes on after it.
    platform::MutexLock lock(callback_lock_);
    destroyed_flag_ = nullptr;
    in_callback_ = false;
    callback_done_.notify_all();
  }
  // The destructor: closed from inside the host's data callback, the hook learns it
  // through its flag; let go on another thread while that callback runs, this waits for
  // the hook to finish.
  void AwaitCallbacks() EXCLUDES(callback_lock_) {
    platform::MutexLock lock(callback_lock_);
    if (in_callback_ && callback_thread_ == std::this_thread::get_id()) {
      *destroyed_flag_ = true;
      return;
    }
    while (in_callback_) callback_done_.wait(lock);
  }

  // --- Work posted to the connection's loop ---
  // Posted work holds this weak reference and is dropped once StopLoopWork has run.
  std::weak_ptr<int> LoopWorkGuard() const { return loop_alive_; }
  // Loop thread: may the senders still run.
  bool LoopWorkAllowed() const { return loop_alive_ != nullptr; }
  // Loop thread, from the destructor.
  void StopLoopWork() { loop_alive_.reset(); }
  // The senders' run is posted once for several asks: true for the ask that must post
  // it; SendersRunning clears the mark as the posted run begins.
  bool ClaimSendersPost() { return !senders_posted_.exchange(true); }
  void SendersRunning() { senders_posted_ = false; }

 private:
  std::atomic<Phase> phase_{Phase::Opening};

  platform::Mutex callback_lock_;
  platform::CondVar callback_done_;
  bool in_callback_ GUARDED_BY(callback_lock_) = false;
  std::thread::id callback_thread_ GUARDED_BY(callback_lock_);
  bool* destroyed_flag_ GUARDED_BY(callback_lock_) = nullptr;

  std::shared_ptr<int> loop_alive_ = std::make_shared<int>(0);  // loop thread only
  std::atomic<bool> senders_posted_{false};
};
