// The library's event loops: each one delivers the notifications of the sockets, the due
// timers and the posted work of the connections that joined it.
//
// Contract between the engine and a backend:
//  - A connection joins one loop, once, when it is opened (ForNewConnection, called on the
//    opening thread), and from then on every socket, timer, Post and RunSync of that
//    connection goes through that loop. The engine never assumes that two connections
//    share a loop, nor that a loop is the library's only one.
//  - "Work of a loop" is everything it runs: socket notifications, timer callbacks, posted
//    work, and fn of RunSync. It runs one piece at a time: the callbacks of one connection
//    never run concurrently, and a callback may touch its connection's loop-side state
//    unlocked. InLoopWork() is true exactly while the calling thread runs work of that
//    loop, on both systems.
//  - Removing a source (closing a socket, stopping a timer) from outside the loop's work
//    waits for its callback in progress; once it returns, no callback of that source runs.
//    From inside the loop's work, even from inside the source's own callback, it takes
//    effect at once and the running callback finishes normally.
//  - Posting never blocks (a short lock at most). RunSync runs its work as work of the
//    loop and returns once it has run; it must not be called while holding a lock a
//    callback takes.
//
// The threads, and what each may block on:
//  - A loop's thread (Linux: one of the library's loop threads; Windows: one of the
//    library's loop threads, or a host thread that owns a window while it runs a callback;
//    once that host thread has ended, the library's own loop thread) blocks only on the
//    host's callbacks and on short locks. A callback should not block: every
//    connection of the loop waits for it. Work of one loop must not wait for another loop
//    (RunSync, or removing a source of a connection of another loop), since that loop may
//    be waiting for it in turn: the engine hands such work to the other loop (Post).
//  - A host thread may wait for a loop (RunSync, a close) only for the work in progress,
//    and on Linux for the work queued before it; never for the module.
//  - Windows only: one library thread wakes the loops for their timers.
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

class EventLoop {
 public:
  // The loop the connection being opened joins; called once per connection, on the
  // opening thread (never on a loop thread). Every connection opened from one thread joins
  // the same loop. The first thread that opens a connection joins the library's own loop
  // (Instance); each further opening thread gets a loop thread of its own while there are
  // fewer loops than cores (UsableCores: hardware_concurrency, at least 1, no more than
  // the CPUs the process may run on), and otherwise joins the least loaded
  // loop (Linux: the fewest live opening threads, then the fewest sockets; Windows: the
  // fewest threads given to it). Windows: a thread that owns a window joins its own loop
  // instead, as before. Loops start on first use (again in a child process after fork).
  static EventLoop& ForNewConnection();
  // The library's own loop thread (work tied to no connection, the first opening thread's
  // connections, and the tests).
  static EventLoop& Instance();
  // True while the calling thread runs work of any loop: inside a callback of the library.
  static bool InAnyLoopWork();

  // True while the calling thread runs work of this loop (see above). Any thread.
  bool InLoopWork() const;
  // Runs fn later as work of this loop, after the work already queued. Any thread; never
  // blocks. Dropped only once the loop has stopped (Stop, when the library unloads); the
  // owner of the work captures what tells it that its connection is gone (a weak
  // reference), since nothing else does. On Windows a host thread's loop outlives the
  // thread: the work still queued when the thread ends, and whatever is posted later, runs
  // on the library's loop thread as work of that loop (InLoopWork() of it holds inside fn),
  // so that a close, say, still tears its connection down.
  void Post(std::function<void()> fn);
  // Runs fn as work of this loop and returns once it has run: no other work of the loop
  // runs meanwhile and InLoopWork() holds inside fn. Inline inside work of this loop, and
  // once the loop has stopped (nothing else can run a callback then). Otherwise it waits
  // for the work in progress; the thread that runs fn is the backend's choice (Linux: the
  // loop's thread; Windows: the calling thread, holding the loop, so that no message pump
  // is needed) and fn must not depend on it.
  void RunSync(const std::function<void()>& fn);

  // Ends the loop thread; called once for every loop when the library unloads.
  // Afterwards RunSync runs inline, and registrations and Post are refused.
  void Stop();

  // How many times the loop thread has woken up: a cheap way to see that it idles.
  uint64_t WakeUps() const;

  // The backend's state: its thread, its descriptors or handles, its timers. Sockets and
  // timers of the same backend register themselves through it; nothing neutral uses it.
  struct Impl;
  Impl& Backend() const { return *impl_; }

 private:
  EventLoop();
  // In a child after fork(): no loop's thread survived, so Instance and ForNewConnection
  // start new loops on first use, and every thread's assignment to a loop is forgotten.
  // The old ones are dropped without touching what the parent still uses.
  static void ReplaceInForkedChild();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
