// The library's event thread: one level-triggered epoll loop for every socket of every
// connection, plus a queue of work posted to it.
#include "platform/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/fork.h"

namespace platform {

namespace {

constexpr uint64_t kWakeId = 0;
// How long unloading waits for a loop thread that is stuck in a callback.
constexpr auto kStopWait = std::chrono::seconds(2);

struct SyncCall {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

struct EventLoop::Impl {
  struct Entry {
    uint64_t id = 0;
    int fd = -1;
    std::shared_ptr<LoopSource> source;
    // Held while one of the source's callbacks or posted works runs, so that a Remove
    // from another thread waits for it. Per source, so connections never wait on each other.
    std::mutex dispatch_mutex;
    bool removed = false;  // guarded by dispatch_mutex
  };

  struct Task {
    std::shared_ptr<Entry> entry;  // null: not tied to a source
    std::function<void()> fn;
    std::shared_ptr<SyncCall> sync;  // set for RunSync
  };

  Impl() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      stopped = true;  // no loop: everything runs inline or is refused
      return;
    }
    thread = std::thread([this] { Run(); });
  }

  bool InLoopThread() const { return loop_id.load() == std::this_thread::get_id(); }

  void Wake() {
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
      // The counter is saturated, so the loop is awake anyway.
    }
  }

  void Run() {
    loop_id.store(std::this_thread::get_id());
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(epoll_fd, events, 64, -1);
      wake_ups.fetch_add(1, std::memory_order_relaxed);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) {
          uint64_t count = 0;
          if (read(wake_fd, &count, sizeof count) < 0) {
            // Nothing to drain.
          }
          continue;
        }
        std::shared_ptr<Entry> entry;
        {
          std::lock_guard<std::mutex> lock(mutex);
          auto it = by_id.find(events[i].data.u64);
          if (it == by_id.end()) continue;  // removed since epoll_wait returned
          entry = it->second;
        }
        const uint32_t ready = events[i].events;
        Dispatch(*entry, [&] { entry->source->OnReady(ready); });
      }
      RunTasks();
      std::lock_guard<std::mutex> lock(mutex);
      if (stop_requested) break;
    }
    Finish();
  }

  template <typename Fn>
  void Dispatch(Entry& entry, Fn&& fn) {
    std::lock_guard<std::mutex> lock(entry.dispatch_mutex);
    if (entry.removed) return;
    Entry* previous = dispatching;
    dispatching = &entry;
    try {
      fn();
    } catch (...) {
      // A callback must not take the loop of every connection down with it.
    }
    dispatching = previous;
  }

  void RunTasks() {
    std::deque<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      batch.swap(tasks);
    }
    for (Task& task : batch) RunTask(task);
  }

  void RunTask(Task& task) {
    if (task.entry) {
      Dispatch(*task.entry, task.fn);
    } else {
      try {
        task.fn();
      } catch (...) {
        // As in Dispatch.
      }
    }
    if (task.sync) {
      std::lock_guard<std::mutex> lock(task.sync->mutex);
      task.sync->done = true;
      task.sync->cv.notify_all();
    }
  }

  // The loop has ended: RunSync callers still waiting get their work done; posted work
  // is dropped.
  void Finish() {
    std::deque<Task> rest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
      rest.swap(tasks);
    }
    for (Task& task : rest) {
      if (task.sync) RunTask(task);
    }
    std::lock_guard<std::mutex> lock(mutex);
    exited = true;
    exited_cv.notify_all();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop_requested || !thread.joinable()) return;
      stop_requested = true;
    }
    Wake();
    if (InLoopThread()) {  // the program ends from inside a callback
      thread.detach();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    const bool ended = exited_cv.wait_for(lock, kStopWait, [this] { return exited; });
    lock.unlock();
    // A loop stuck in a host callback must not hang the end of the program.
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }

  std::mutex mutex;  // guards the maps, the task queue and the flags below
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> by_id;
  std::unordered_map<int, std::shared_ptr<Entry>> by_fd;
  std::deque<Task> tasks;
  uint64_t next_id = kWakeId + 1;
  bool stop_requested = false;
  bool stopped = false;
  bool exited = false;
  std::condition_variable exited_cv;

  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<std::thread::id> loop_id{};
  std::atomic<uint64_t> wake_ups{0};
  Entry* dispatching = nullptr;  // loop thread only
};

namespace {

std::atomic<EventLoop*> g_loop{nullptr};

// Guards the creation of the loop. A pointer, so that a child after fork() can take a
// fresh one if another thread of the parent held it at the fork.
std::mutex*& CreationLock() {
  static std::mutex* lock = new std::mutex;
  return lock;
}

// Stops the event thread when the library unloads (or the program ends). The loop object
// itself stays, so late callers still find it (work then runs inline or is refused).
struct EventLoopStopper {
  ~EventLoopStopper() {
    if (EventLoop* loop = g_loop.load()) loop->Stop();
  }
} event_loop_stopper;

}  // namespace

EventLoop& EventLoop::Instance() {
  if (EventLoop* loop = g_loop.load(std::memory_order_acquire)) return *loop;
  std::lock_guard<std::mutex> guard(*CreationLock());
  if (EventLoop* loop = g_loop.load(std::memory_order_acquire)) return *loop;
  static const bool fork_handler = (RunInForkedChildren(&EventLoop::ReplaceInForkedChild), true);
  (void)fork_handler;
  auto* created = new EventLoop();
  g_loop.store(created, std::memory_order_release);
  return *created;
}

void EventLoop::ReplaceInForkedChild() {
  CreationLock() = new std::mutex;  // the old one may be held by a thread that is gone
  EventLoop* old = g_loop.exchange(nullptr);
  if (old == nullptr) return;
  // Left alone, never destroyed: its mutexes may be held by threads that are gone. Only
  // this process's references to its epoll set and wake counter are closed; the parent's
  // loop keeps both, and the sockets registered there.
  if (old->impl_->epoll_fd >= 0) close(old->impl_->epoll_fd);
  if (old->impl_->wake_fd >= 0) close(old->impl_->wake_fd);
}

EventLoop& EventLoop::ForNewConnection() {
  return Instance();
}

bool EventLoop::OnAnyLoopThread() {
  EventLoop* loop = g_loop.load(std::memory_order_acquire);
  return loop != nullptr && loop->InLoopThread();
}

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

void EventLoop::Stop() {
  impl_->Stop();
}

uint64_t EventLoop::WakeUps() const {
  return impl_->wake_ups.load(std::memory_order_relaxed);
}

bool EventLoop::InLoopThread() const {
  return impl_->InLoopThread();
}

bool EventLoop::Add(int fd, uint32_t events, std::shared_ptr<LoopSource> source) {
  if (fd < 0 || !source) return false;
  auto entry = std::make_shared<Impl::Entry>();
  entry->fd = fd;
  entry->source = std::move(source);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->stopped || impl_->stop_requested || impl_->by_fd.count(fd) != 0) return false;
  entry->id = impl_->next_id++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = entry->id;
  if (epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  impl_->by_id[entry->id] = entry;
  impl_->by_fd[fd] = entry;
  return true;
}

bool EventLoop::Modify(int fd, uint32_t events) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->by_fd.find(fd);
  if (it == impl_->by_fd.end()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = it->second->id;
  return epoll_ctl(impl_->epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Remove(int fd) {
  std::shared_ptr<Impl::Entry> entry;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->by_fd.find(fd);
    if (it == impl_->by_fd.end()) return;
    entry = it->second;
    impl_->by_fd.erase(it);
    impl_->by_id.erase(entry->id);
    epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  }
  if (impl_->InLoopThread() && impl_->dispatching == entry.get()) {
    entry->removed = true;  // its own callback: this thread already holds dispatch_mutex
    return;
  }
  std::lock_guard<std::mutex> lock(entry->dispatch_mutex);  // waits for a callback in progress
  entry->removed = true;
}

void EventLoop::Post(const std::shared_ptr<LoopSource>& source, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->stopped || impl_->stop_requested) return;
  for (const auto& [id, entry] : impl_->by_id) {
    if (entry->source == source) {
      impl_->tasks.push_back(Impl::Task{entry, std::move(fn), nullptr});
      impl_->Wake();
      return;
    }
  }
}

void EventLoop::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->stopped || impl_->stop_requested) return;
  impl_->tasks.push_back(Impl::Task{nullptr, std::move(fn), nullptr});
  impl_->Wake();
}

void EventLoop::RunSync(const std::function<void()>& fn) {
  if (impl_->InLoopThread()) {
    fn();
    return;
  }
  auto sync = std::make_shared<SyncCall>();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->stopped) {
      impl_->tasks.push_back(Impl::Task{nullptr, [&fn] { fn(); }, sync});
      impl_->Wake();
    } else {
      sync = nullptr;
    }
  }
  if (!sync) {
    fn();  // no loop any more: nothing else can run a callback, so inline is safe
    return;
  }
  std::unique_lock<std::mutex> lock(sync->mutex);
  sync->cv.wait(lock, [&] { return sync->done; });
}

}  // namespace platform
