// SendToken: the token that keeps the two senders' builds and exchanges apart. Whoever
// builds a request takes it; the exchange gives it back when it ends. Taking never waits
// in the library: a sender that finds it taken is run again by the connection's loop when
// it comes back (the hook below).
//
// It is a capability to the thread-safety analysis: what only its holder may touch (the
// request builder) is GUARDED_BY it. The analysis follows it within one function chain;
// where it changes hands (the host takes it and the exchange, on the loop, gives it back;
// the connection takes it and a sender carries on with it) the giving side calls
// HandOver and the receiving side AssertHeld.
#pragma once

#include <functional>

#include "platform/event.h"
#include "platform/thread_annotations.h"

class CAPABILITY("send token") CSendToken {
 public:
  CSendToken() = default;
  CSendToken(const CSendToken&) = delete;
  CSendToken& operator=(const CSendToken&) = delete;

  // Set once, before any other thread sees the token: called on the thread that gives the
  // token back, possibly under the exchange record's lock, so it must only queue work.
  void OnGivenBack(std::function<void()> hook) { given_back_ = std::move(hook); }

  bool TryTake() TRY_ACQUIRE(true) { return event_.Wait(0) == platform::WaitResult::Signaled; }
  // Waits for the token (tests, and whoever may block).
  platform::WaitResult Wait(int timeout_ms) { return event_.Wait(timeout_ms); }
  // Gives it back and tells the hook.
  void GiveBack() RELEASE() {
    event_.Set();
    if (given_back_) given_back_();
  }
  // Gives it back without telling anyone: the loop itself found nothing to do with it.
  void GiveBackQuietly() RELEASE() { event_.Set(); }

  // The token stays taken but passes to another holder (the exchange just begun, or the
  // sender whose turn it is): the caller may no longer touch what it guards. Nothing
  // happens at run time.
  void HandOver() const RELEASE() {}
  // The caller holds the token, taken elsewhere and handed to it. Nothing happens at run
  // time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  platform::Event event_{true};
  std::function<void()> given_back_;
};
