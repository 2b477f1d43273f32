// A loop bound to one thread: a hidden message-only window of that thread receives the
// socket notifications (WSAAsyncSelect), posted work and timer expiries as window
// messages, so everything the loop runs runs on that thread while it pumps messages.
//
// A host thread that owns windows already runs a message loop: connections it opens use
// that thread's loop, and their callbacks come from the host's own message loop, where a
// Windows host expects them. Any other thread (a console host, a worker) has nobody
// pumping its messages: its connections use one of the library's loop threads instead.
//
// Every piece of work belongs to a Source. The loop runs one piece at a time: never while
// another thread holds the loop (RunSync, Remove), never nested inside other
// work of the loop (a host callback that pumps messages, for a modal dialog say, gets the
// next notification only after it returns), and nothing of a source once Remove has
// returned. The work of one source runs in the order it came. The loop's thread never
// blocks on the loop's lock: work that finds the loop held by another thread is kept and
// runs when that thread lets go.
//
// A host thread may end while connections of its loop are still open. Its sockets and
// timers go silent then, but posted work is not lost: what was queued and everything
// posted later goes to the library's loop thread, which runs it as work of the ended loop
// (holding it, like RunSync), so a close from another loop still tears its connection
// down. Waiting there for the ended loop is safe: only a thread that runs that loop's work
// holds it, and such work never waits for another loop.
#pragma once

#include <winsock2.h>  // before windows.h, which it includes

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/wake_clock.h"

namespace platform::win32 {

class MessageLoop : public std::enable_shared_from_this<MessageLoop> {
 public:
  class Source;
  using TimerId = uint64_t;

  // The loop of the calling thread if it owns a window of its own (created on first use
  // and kept until the thread ends), otherwise the library's loop thread's.
  static std::shared_ptr<MessageLoop> ForCallingThread();
  // The library's own loop thread, started on first use and kept until the process ends.
  static std::shared_ptr<MessageLoop> LibraryLoop();
  // Another loop thread of the library's, started now and kept until the process ends (the
  // loops that windowless host threads' connections are spread over). Its thread never
  // ends, so it needs no heir.
  static std::shared_ptr<MessageLoop> NewLibraryLoop();

  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  bool InLoopThread() const { return GetCurrentThreadId() == thread_id_; }
  DWORD ThreadId() const { return thread_id_; }

  std::shared_ptr<Source> AddSource();
  // After Remove returns, no work of the source runs or will run, except the one that
  // called Remove on the loop's thread, which finishes normally. Any thread.
  void Remove(const std::shared_ptr<Source>& source);

  // Routes the socket's notifications (FD_ bits in `events`) to on_event in the source's
  // turn. One socket per source. False if the loop's thread has ended or Winsock refused.
  bool WatchSocket(const std::shared_ptr<Source>& source, SOCKET socket, long events,
                   std::function<void(WORD event, WORD error)> on_event);
  // Stops the notifications; those already queued are dropped. Any thread.
  void UnwatchSocket(const std::shared_ptr<Source>& source);
  // Asks for the socket's FD_ notifications again (WSAAsyncSelect re-arms them so). Any thread.
  void RewatchSocket(const std::shared_ptr<Source>& source, long events);

  // Runs fn on the loop's thread in the source's turn (a null source: a turn of its own);
  // dropped if the source is removed first. Once the loop's thread has ended, fn runs on
  // the library's loop thread instead, holding this loop.
  void Post(const std::shared_ptr<Source>& source, std::function<void()> fn);
  // Runs fn with no other work of the loop at the same time, on the calling thread; it
  // waits for work in progress on the loop's thread. It does not need the loop's thread
  // to pump messages, so a host thread blocked outside a callback cannot deadlock it.
  void RunSync(const std::function<void()>& fn);
  // True while the calling thread runs work of this loop through RunSync.
  bool HeldByCallingThread() const;
  // True while the calling thread runs work of this loop: on its thread (a host's thread
  // is the host's own outside that work), or through RunSync.
  bool RunningWorkHere() const;
  // True while the calling thread runs work of any loop: inside a callback of the library.
  static bool InsideWork();

  // Calls fn in the source's turn at `first`, then every `period` after it on an absolute
  // schedule (a zero period: once). A tick that comes while earlier ones are not served
  // yet merges with them: fn gets how many merged (0 when on time).
  TimerId StartTimer(const std::shared_ptr<Source>& source, Clock::time_point first,
                     Clock::duration period, std::function<void(uint64_t merged)> fn);
  // Removes the timer; a call of it that waits for its turn is dropped. It does not wait
  // for a call in progress: hold the loop (RunSync) around it for that. Any thread.
  void DropTimer(TimerId id);
  // The timer has a due time ahead (a one-shot that has fired has none).
  bool TimerScheduled(TimerId id) const;

  // How many messages the loop has handled: a cheap way to see that it idles.
  uint64_t Wakeups() const;

 private:
  struct Task {
    std::shared_ptr<Source> source;
    std::function<void()> fn;
  };
  struct Watch {
    std::shared_ptr<Source> source;
    SOCKET socket;
    std::shared_ptr<const std::function<void(WORD, WORD)>> on_event;
  };
  struct Timer {
    std::shared_ptr<Source> source;
    Clock::time_point next;
    Clock::duration period;
    std::shared_ptr<const std::function<void(uint64_t)>> fn;
    // Its call waits for its turn: the due times are counted when it runs, so those that
    // pass meanwhile merge into it.
    bool queued = false;
  };

  MessageLoop();
  // Creates the window on the calling thread, which becomes the loop's thread.
  bool Bind();
  // On a library loop thread: binds the loop there and keeps it as the thread's own.
  static bool BindLibraryThread(const std::shared_ptr<MessageLoop>& loop);
  // The loop's thread is ending: the window, the socket notifications and the timers go;
  // the work waiting for its turn goes to the heir. At the thread's exit (the loader may
  // hold its lock): nothing of the work runs here.
  void ThreadEnded();
  // Hands fn to the heir's thread, to run there in the source's turn; mutex_ held, so that
  // the work keeps its order. The lock order: an ended loop's mutex_, then the heir's.
  void HandOverLocked(std::shared_ptr<Source> source, std::function<void()> fn);
  // The heir's thread: runs fn as work of this loop, unless the source was removed.
  void RunHandedOver(const Source& source, std::function<void()>& fn);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void RunTasks();
  void RunDueTimers();
  // In the timer's turn: counts its due times up to now and calls it.
  void CallTimer(TimerId id);
  // Loop's thread: keeps fn in its source's queue and runs what it can.
  void RunInTurn(const std::shared_ptr<Source>& source, std::function<void()> fn);
  // Loop's thread: runs the kept work, unless work of the loop runs already or another
  // thread holds the loop.
  void Drain();
  // After holding the loop from another thread: kept work may run now.
  void LetGo();
  // Call with mutex_ held.
  void ArmWakeLocked();
  // Ends the socket notifications of a source; mutex_ held.
  void UnwatchLocked(const Source& source);
  void PostMessageToLoop(UINT message);
  static bool CallingThreadOwnsWindow();

  std::atomic<DWORD> thread_id_{0};  // 0 once the thread has ended (its id may be reused)
  HWND window_ = nullptr;            // guarded by mutex_ once bound
  // Runs this loop's work once its thread has ended: the library's loop, set before a host
  // thread's loop is shared; none for the library's loop, whose thread never ends.
  std::shared_ptr<MessageLoop> heir_;

  // Held while work of the loop runs, on the loop's thread or in RunSync; recursive for
  // work that calls back into the loop.
  std::recursive_mutex turn_;

  mutable std::mutex mutex_;  // guards everything below
  bool ended_ = false;
  std::deque<Task> tasks_;
  std::map<UINT, Watch> watches_;  // by notification message
  UINT next_watch_message_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  Clock::time_point wake_armed_for_ = Clock::time_point::max();
  bool tasks_posted_ = false;  // a tasks message is on its way
  uint64_t wakeups_ = 0;

  std::shared_ptr<Source> general_;  // the turn of work posted without a source
  // Loop's thread only: sources with kept work, in the order it came, and whether work
  // of the loop is running now.
  std::deque<std::shared_ptr<Source>> waiting_;
  bool busy_ = false;
};

}  // namespace platform::win32
