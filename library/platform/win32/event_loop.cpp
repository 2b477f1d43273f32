// EventLoop on Windows: each EventLoop is a MessageLoop. A connection opened on a host
// thread that owns windows joins that thread's loop, so its callbacks come from the
// host's own message loop; any other connection joins one of the library's loop threads:
// every connection opened from one such thread the same one, the first such thread's the
// library's own (Instance), each further thread a loop thread of its own while there are
// fewer than the cores, and then the loop that the fewest threads were given.
#include "platform/event_loop.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/cores.h"
#include "platform/win32/loop_backend.h"

namespace platform {

namespace {

// The EventLoop of the calling thread's own message loop, once it has one. Never freed:
// connections opened on the thread may outlive it.
thread_local EventLoop* t_thread_event_loop = nullptr;
// The library loop a windowless thread's connections join, once it has opened one.
// A plain pointer (mingw-w64 frees thread_local storage before running destructors).
thread_local EventLoop* t_library_assignment = nullptr;

// The library's loops, the first being Instance, and how many threads each was given.
// Never freed: their threads run until the process ends.
struct LibraryLoops {
  std::mutex mutex;
  std::vector<EventLoop*> loops;
  std::vector<size_t> threads;
};

LibraryLoops& Loops() {
  static auto* loops = new LibraryLoops;
  return *loops;
}

}  // namespace

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop& EventLoop::Instance() {
  static EventLoop* library = [] {
    auto* created = new EventLoop;
    created->impl_->loop = win32::MessageLoop::LibraryLoop();
    return created;
  }();
  return *library;
}

EventLoop& EventLoop::ForNewConnection() {
  if (t_thread_event_loop != nullptr) return *t_thread_event_loop;
  std::shared_ptr<win32::MessageLoop> loop = win32::MessageLoop::ForCallingThread();
  EventLoop& library = Instance();
  if (loop == library.impl_->loop) {
    // No window of its own (yet): one of the library's loops, the same for every
    // connection the thread opens.
    if (t_library_assignment != nullptr) return *t_library_assignment;
    LibraryLoops& shared = Loops();
    std::lock_guard<std::mutex> lock(shared.mutex);
    size_t chosen = 0;
    if (shared.loops.empty()) {
      shared.loops.push_back(&library);  // the first such thread: the library's own loop
      shared.threads.push_back(0);
    } else if (shared.loops.size() < UsableCores()) {
      auto* created = new EventLoop;
      created->impl_->loop = win32::MessageLoop::NewLibraryLoop();
      chosen = shared.loops.size();
      shared.loops.push_back(created);
      shared.threads.push_back(0);
    } else {
      chosen = static_cast<size_t>(std::min_element(shared.threads.begin(), shared.threads.end()) -
                                   shared.threads.begin());
    }
    ++shared.threads[chosen];
    t_library_assignment = shared.loops[chosen];
    return *t_library_assignment;
  }
  auto* created = new EventLoop;
  created->impl_->loop = std::move(loop);
  t_thread_event_loop = created;
  return *created;
}

bool EventLoop::InAnyLoopWork() {
  // A host thread whose loop delivers callbacks is also the host's own thread: only while
  // it runs work of a loop is it inside a callback of the library.
  return win32::MessageLoop::InsideWork();
}

bool EventLoop::InLoopWork() const {
  // A host's thread that delivers callbacks is the loop's only while a callback runs;
  // otherwise it is a host thread like any other (a close there waits like anywhere).
  return impl_->loop->RunningWorkHere();
}

void EventLoop::Post(std::function<void()> fn) {
  if (impl_->stopped) return;
  impl_->loop->Post(nullptr, std::move(fn));
}

void EventLoop::RunSync(const std::function<void()>& fn) {
  // On the calling thread with the loop held, so it needs no message pump: also right
  // after Stop, and while the loop's host thread is blocked elsewhere.
  impl_->loop->RunSync(fn);
}

void EventLoop::Stop() {
  // The loop's thread is not ended: the library stays pinned in memory while it runs, and
  // the process's end takes it down. From now on posted work is refused.
  impl_->stopped = true;
}

uint64_t EventLoop::WakeUps() const {
  return impl_->loop->Wakeups();
}

}  // namespace platform
