// The library's event thread: one epoll loop, started on first use (again in a child
// process after fork) and stopped when the library unloads. It delivers every socket notification
// of every connection, so every hook and host callback runs on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// A registration in the loop. Its callbacks never run concurrently with each other.
class LoopSource {
 public:
  virtual ~LoopSource() = default;
  virtual void OnReady(uint32_t epoll_events) = 0;
};

class EventLoop {
 public:
  static EventLoop& Instance();

  bool InLoopThread() const;
  // Registers fd for the given epoll events (level-triggered).
  bool Add(int fd, uint32_t events, std::shared_ptr<LoopSource> source);
  bool Modify(int fd, uint32_t events);
  // After Remove returns, no callback of this source is running or will run, except
  // the one that called Remove from the loop thread itself, which finishes normally.
  // An fd that is not registered is ignored.
  void Remove(int fd);
  // Runs fn on the loop thread, in the source's turn (not concurrently with its
  // callbacks); it is dropped if the source has been removed first.
  void Post(const std::shared_ptr<LoopSource>& source, std::function<void()> fn);
  // Runs fn on the loop thread after the work already queued, tied to no source.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; runs it inline on the loop thread.
  // As every callback runs on that thread, fn never runs concurrently with one.
  void RunSync(const std::function<void()>& fn);

  // Ends the loop thread; called once when the library unloads. Afterwards RunSync runs
  // inline, and Add and Post are refused.
  void Stop();

  // How many times the loop thread has woken up: a cheap way to see that it idles.
  uint64_t WakeUps() const;

  struct Impl;

 private:
  EventLoop();
  // In a child after fork(): the loop's thread did not survive, so Instance starts a new
  // loop on first use. The old one is dropped without touching its epoll set, which the
  // parent still uses, or its sockets.
  static void ReplaceInForkedChild();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
