// The library's event loops: each one a thread that delivers the notifications of the
// sockets, the due timers and the posted work of the connections that joined it.
//
// Contract between the engine and a backend:
//  - A connection joins one loop, once, when it is opened (ForNewConnection, called on the
//    opening thread), and from then on every socket, timer, Post and RunSync of that
//    connection goes through that loop. The engine never assumes that two connections
//    share a loop, nor that a loop is the library's only one.
//  - Everything a loop runs (socket notifications, timer callbacks, posted work) runs on
//    its one thread, one thing at a time: the callbacks of one connection never run
//    concurrently, and a callback may touch its connection's loop-side state unlocked.
//  - Removing a source (closing a socket, stopping a timer) from another thread waits for
//    its callback in progress; once it returns, no callback of that source runs. From the
//    loop thread, even from inside the source's own callback, it takes effect at once and
//    the running callback finishes normally.
//  - Posting never blocks (a short lock at most). RunSync blocks until the loop has run
//    the work, so it must not be called while holding a lock a callback takes; on the
//    loop thread it runs the work inline.
//  - A callback should not block: every connection of the loop waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// What a socket registered in a loop is ready for, as the backend reports it to the
// socket's own code. Neutral flags: each backend maps its own notifications onto them.
enum Readiness : uint32_t {
  kReadable = 1u << 0,  // bytes, the end of the stream or an error can be read
  kWritable = 1u << 1,  // a send can take bytes again (or a connection attempt ended)
  kHangUp = 1u << 2,    // the peer has ended the connection
  kFailed = 1u << 3,    // the socket holds an error
};

// Leaving this header: the registration of descriptors moves into the Linux backend
// once the sockets register themselves. A registration in the loop; its callbacks never
// run concurrently with each other.
class LoopSource {
 public:
  virtual ~LoopSource() = default;
  virtual void OnReady(uint32_t epoll_events) = 0;
};

class EventLoop {
 public:
  // The loop the connection being opened joins; called once per connection, on the
  // opening thread (never on a loop thread). On Linux it is the library's own loop
  // thread, started on first use (again in a child process after fork).
  static EventLoop& ForNewConnection();
  // The library's own loop thread (work tied to no connection, and the tests).
  static EventLoop& Instance();
  // True on the thread of any loop: the caller is inside a callback of the library.
  static bool OnAnyLoopThread();

  // Any thread.
  bool InLoopThread() const;
  // Runs fn on the loop thread after the work already queued. Any thread; never blocks.
  // Dropped once the loop has stopped; the owner of the work captures what tells it that
  // its connection is gone (a weak reference), since nothing else does.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; inline on the loop thread, and inline
  // too once the loop has stopped (nothing else can run a callback then).
  void RunSync(const std::function<void()>& fn);

  // Leaving this header with LoopSource (backend registration).
  bool Add(int fd, uint32_t events, std::shared_ptr<LoopSource> source);
  bool Modify(int fd, uint32_t events);
  void Remove(int fd);
  void Post(const std::shared_ptr<LoopSource>& source, std::function<void()> fn);

  // Ends the loop thread; called once when the library unloads. Afterwards RunSync runs
  // inline, and registrations and Post are refused.
  void Stop();

  // How many times the loop thread has woken up: a cheap way to see that it idles.
  uint64_t WakeUps() const;

  // The backend's state: its thread, its descriptors or handles, its timers. Sockets and
  // timers of the same backend register themselves through it; nothing neutral uses it.
  struct Impl;
  Impl& Backend() const { return *impl_; }

 private:
  EventLoop();
  // In a child after fork(): the loop's thread did not survive, so Instance starts a new
  // loop on first use. The old one is dropped without touching what the parent still uses.
  static void ReplaceInForkedChild();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
