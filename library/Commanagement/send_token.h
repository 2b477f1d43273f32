// SendToken: the token that keeps the two senders' builds and exchanges apart. Whoever
// builds a request takes it; the exchange gives it back when it ends. Taking never waits
// in the library: a sender that finds it taken is run again by the connection's loop when
// it comes back (the hook below).
#pragma once

#include <functional>

#include "platform/event.h"

class CSendToken {
 public:
  CSendToken() = default;
  CSendToken(const CSendToken&) = delete;
  CSendToken& operator=(const CSendToken&) = delete;

  // Set once, before any other thread sees the token: called on the thread that gives the
  // token back, possibly under the exchange record's lock, so it must only queue work.
  void OnGivenBack(std::function<void()> hook) { given_back_ = std::move(hook); }

  bool TryTake() { return event_.Wait(0) == platform::WaitResult::Signaled; }
  // Waits for the token (tests, and whoever may block).
  platform::WaitResult Wait(int timeout_ms) { return event_.Wait(timeout_ms); }
  // Gives it back and tells the hook.
  void GiveBack() {
    event_.Set();
    if (given_back_) given_back_();
  }
  // Gives it back without telling anyone: the loop itself found nothing to do with it.
  void GiveBackQuietly() { event_.Set(); }

 private:
  platform::Event event_{true};
  std::function<void()> given_back_;
};
