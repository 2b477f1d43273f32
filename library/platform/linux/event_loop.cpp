// The library's event threads: each loop is one thread with one level-triggered epoll
// loop for every socket of its connections, one timerfd armed for the nearest deadline of
// its timers, and a queue of work posted to it. The connections opened from one host
// thread share a loop; host threads are spread over up to one loop per core.
#include "platform/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/cores.h"
#include "platform/fork.h"
#include "platform/linux/loop_source.h"
#include "platform/timer.h"

namespace platform {

namespace {

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kTimerId = 1;
// How long unloading waits for a loop thread that is stuck in a callback.
constexpr auto kStopWait = std::chrono::seconds(2);
// The timerfd is armed on this grid, so that timers due within one grain share a wake-up
// (hundreds of polled connections would otherwise wake the loop once each). A periodic
// timer's due times keep their place in the grain, so it is late by the same amount at
// every tick and its period stays exact.
constexpr int64_t kTimerGrainNs = 250'000;

struct SyncCall {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

uint32_t EpollBits(uint32_t wanted) {
  uint32_t bits = 0;
  if ((wanted & kReadable) != 0) bits |= EPOLLIN | EPOLLRDHUP;
  if ((wanted & kWritable) != 0) bits |= EPOLLOUT;
  return bits;
}

uint32_t ReadinessOf(uint32_t epoll_bits) {
  uint32_t readiness = 0;
  if ((epoll_bits & EPOLLIN) != 0) readiness |= kReadable;
  if ((epoll_bits & EPOLLOUT) != 0) readiness |= kWritable;
  if ((epoll_bits & (EPOLLHUP | EPOLLRDHUP)) != 0) readiness |= kHangUp;
  if ((epoll_bits & EPOLLERR) != 0) readiness |= kFailed;
  return readiness;
}

thread_local bool t_on_loop_thread = false;

}  // namespace

// A timer's state, shared by the LoopTimer and the loop while it is armed or firing.
struct LoopTimer::State {
  EventLoop::Impl* loop = nullptr;
  Callback on_due;
  // Guarded by the loop's mutex.
  int64_t period_ns = 0;  // 0: once
  int64_t due_ns = 0;
  uint64_t key = 0;  // in the loop's schedule while armed
  bool armed = false;
};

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

  using TimerKey = std::pair<int64_t, uint64_t>;  // due time, then arming order

  Impl() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeId;
    epoll_event tick{};
    tick.events = EPOLLIN;
    tick.data.u64 = kTimerId;
    if (epoll_fd < 0 || wake_fd < 0 || timer_fd < 0 ||
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0 ||
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &tick) != 0) {
      stopped = true;  // no loop: everything runs inline or is refused
      return;
    }
    thread = std::thread([this] { Run(); });
  }

  bool InLoopThread() const { return loop_id.load() == std::this_thread::get_id(); }

  // How many descriptors are registered (about one per connection): the loop's load.
  size_t Sources() {
    std::lock_guard<std::mutex> lock(mutex);
    return by_fd.size();
  }

  void Wake() {
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
      // The counter is saturated, so the loop is awake anyway.
    }
  }

  // Queues a task; the loop thread itself needs no wake-up, as it runs the queue before
  // it sleeps again. Called with the mutex held.
  void Queue(Task task) {
    tasks.push_back(std::move(task));
    if (!InLoopThread()) Wake();
  }

  void Run() {
    loop_id.store(std::this_thread::get_id());
    t_on_loop_thread = true;
    epoll_event events[64];
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!tasks.empty()) timeout = 0;
      }
      const int n = epoll_wait(epoll_fd, events, 64, timeout);
      wake_ups.fetch_add(1, std::memory_order_relaxed);
      if (n < 0 && errno != EINTR) break;
      bool timers_due = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kWakeId || id == kTimerId) {
          uint64_t count = 0;
          if (read(id == kWakeId ? wake_fd : timer_fd, &count, sizeof count) < 0) {
            // Nothing to drain.
          }
          timers_due |= id == kTimerId;
          continue;
        }
        std::shared_ptr<Entry> entry;
        {
          std::lock_guard<std::mutex> lock(mutex);
          auto it = by_id.find(id);
          if (it == by_id.end()) continue;  // removed since epoll_wait returned
          entry = it->second;
        }
        const uint32_t ready = ReadinessOf(events[i].events);
        Dispatch(*entry, [&] { entry->source->OnReady(ready); });
      }
      if (timers_due) RunTimers();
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

  // --- Timers (the schedule is guarded by mutex) ---

  // Arms the timerfd for the end of the grain of the earliest due time, when that is
  // earlier than what it is armed for. Called with the mutex held, from any thread.
  void ArmForEarliest() {
    if (schedule.empty() || running_timers) return;
    const int64_t earliest = schedule.begin()->first.first;
    const int64_t wake = (earliest + kTimerGrainNs - 1) / kTimerGrainNs * kTimerGrainNs;
    if (armed_ns != 0 && armed_ns <= wake) return;
    itimerspec at{};
    at.it_value.tv_sec = wake / 1'000'000'000;
    at.it_value.tv_nsec = wake % 1'000'000'000;
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &at, nullptr) == 0) armed_ns = wake;
  }

  void Schedule(const std::shared_ptr<LoopTimer::State>& timer, int64_t due_ns) {
    Unschedule(*timer);
    timer->due_ns = due_ns;
    timer->key = next_timer_key++;
    timer->armed = true;
    schedule.emplace(TimerKey{due_ns, timer->key}, timer);
    ArmForEarliest();
  }

  void Unschedule(LoopTimer::State& timer) {
    if (!timer.armed) return;
    schedule.erase(TimerKey{timer.due_ns, timer.key});
    timer.armed = false;
  }

  // Loop thread: runs every timer that is due, each at most once per pass.
  void RunTimers() {
    std::unique_lock<std::mutex> lock(mutex);
    armed_ns = 0;           // the timerfd has fired
    running_timers = true;  // armed once, after the pass
    const int64_t now = NowNs();
    const uint64_t last_key = next_timer_key;
    while (!schedule.empty() && schedule.begin()->first.first <= now &&
           schedule.begin()->first.second < last_key) {
      std::shared_ptr<LoopTimer::State> timer = schedule.begin()->second;
      schedule.erase(schedule.begin());
      timer->armed = false;
      uint64_t ticks = 1;
      if (timer->period_ns > 0) {
        // Due times that passed meanwhile merge into this call; the schedule stays on
        // its grid, so that the period does not drift with the time the loop took.
        ticks += static_cast<uint64_t>((now - timer->due_ns) / timer->period_ns);
        Schedule(timer, timer->due_ns + static_cast<int64_t>(ticks) * timer->period_ns);
      }
      firing = timer.get();
      lock.unlock();
      try {
        timer->on_due(ticks);
      } catch (...) {
        // As in Dispatch.
      }
      lock.lock();
      firing = nullptr;
      fired.notify_all();
    }
    running_timers = false;
    ArmForEarliest();
  }

  // The loop has ended: RunSync callers still waiting get their work done; posted work
  // is dropped.
  void Finish() {
    std::deque<Task> rest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
      rest.swap(tasks);
      for (auto& [key, timer] : schedule) timer->armed = false;
      schedule.clear();
    }
    for (Task& task : rest) {
      if (task.sync) RunTask(task);
    }
    std::lock_guard<std::mutex> lock(mutex);
    exited = true;
    exited_cv.notify_all();
  }

  // Asks the loop thread to end after the work in hand; Stop then waits for it.
  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop_requested || !thread.joinable()) return;
      stop_requested = true;
    }
    Wake();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop_waited || !thread.joinable()) return;
      stop_waited = true;
    }
    RequestStop();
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

  std::mutex mutex;  // guards the maps, the task queue, the schedule and the flags below
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> by_id;
  std::unordered_map<int, std::shared_ptr<Entry>> by_fd;
  std::deque<Task> tasks;
  uint64_t next_id = kTimerId + 1;
  std::map<TimerKey, std::shared_ptr<LoopTimer::State>> schedule;
  uint64_t next_timer_key = 0;
  int64_t armed_ns = 0;  // what the timerfd is armed for; 0: nothing
  bool running_timers = false;
  LoopTimer::State* firing = nullptr;  // the timer whose callback runs now
  std::condition_variable fired;       // a timer callback has returned
  bool stop_requested = false;
  bool stop_waited = false;  // Stop has run (RequestStop alone only asks)
  bool stopped = false;
  bool exited = false;
  std::condition_variable exited_cv;

  int epoll_fd = -1;
  int wake_fd = -1;
  int timer_fd = -1;
  std::thread thread;
  std::atomic<std::thread::id> loop_id{};
  std::atomic<uint64_t> wake_ups{0};
  Entry* dispatching = nullptr;  // loop thread only
};

namespace {

// The loops: slot 0 is the library's own (Instance), which the first thread that opens a
// connection also joins; the others start as more host threads open connections, up to
// one per core. Fixed slots rather than a container, so that a child after fork() can
// drop them whatever another thread of the parent was doing at the fork.
constexpr size_t kMaxLoops = 256;

struct LoopSlot {
  std::atomic<EventLoop*> loop{nullptr};
  std::atomic<int> threads{0};  // live host threads that open their connections there
};

LoopSlot g_slots[kMaxLoops];
std::atomic<size_t> g_slot_count{0};        // slots in use, filled in order
std::atomic<bool> g_library_joined{false};  // the first opening thread has taken slot 0
// Counts the forks: a thread's assignment made before a fork means nothing in the child.
std::atomic<uint64_t> g_generation{0};

// The loop the calling host thread opens its connections on: every connection opened from
// one thread joins the same loop, so that its callbacks come one at a time.
struct ThreadAssignment {
  EventLoop* loop = nullptr;
  size_t slot = 0;
  uint64_t generation = 0;
  ~ThreadAssignment() {
    // The thread ends: its loop counts one opener less (its connections stay there).
    if (loop != nullptr && generation == g_generation.load(std::memory_order_acquire)) {
      g_slots[slot].threads.fetch_sub(1, std::memory_order_relaxed);
    }
  }
};

thread_local ThreadAssignment t_assignment;

// Guards the creation of the loops and the assignment of threads to them. A pointer, so
// that a child after fork() can take a fresh one if another thread of the parent held it
// at the fork.
std::mutex*& CreationLock() {
  static std::mutex* lock = new std::mutex;
  return lock;
}

size_t LoopLimit() {
  return std::min<size_t>(kMaxLoops, UsableCores());
}

// Stops every event thread when the library unloads (or the program ends): all are asked
// first, then each is waited for, so that the wait for loops stuck in callbacks is not
// added up. The loop objects themselves stay, so late callers still find them (work then
// runs inline or is refused).
struct EventLoopStopper {
  ~EventLoopStopper() {
    const size_t count = g_slot_count.load(std::memory_order_acquire);
    for (size_t k = 0; k < count; ++k) {
      if (EventLoop* loop = g_slots[k].loop.load()) loop->Backend().RequestStop();
    }
    for (size_t k = 0; k < count; ++k) {
      if (EventLoop* loop = g_slots[k].loop.load()) loop->Stop();
    }
  }
} event_loop_stopper;

}  // namespace

EventLoop& EventLoop::Instance() {
  if (EventLoop* loop = g_slots[0].loop.load(std::memory_order_acquire)) return *loop;
  std::lock_guard<std::mutex> guard(*CreationLock());
  if (EventLoop* loop = g_slots[0].loop.load(std::memory_order_acquire)) return *loop;
  static const bool fork_handler = (RunInForkedChildren(&EventLoop::ReplaceInForkedChild), true);
  (void)fork_handler;
  auto* created = new EventLoop();
  g_slots[0].loop.store(created, std::memory_order_release);
  g_slot_count.store(1, std::memory_order_release);
  return *created;
}

EventLoop& EventLoop::ForNewConnection() {
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (t_assignment.loop != nullptr && t_assignment.generation == generation) {
    return *t_assignment.loop;
  }
  EventLoop& library = Instance();  // slot 0, and the fork handler
  std::lock_guard<std::mutex> guard(*CreationLock());
  size_t chosen = 0;
  const size_t count = g_slot_count.load(std::memory_order_acquire);
  // A loop's load: its live opening threads, then its registered sockets.
  auto load = [](size_t k) {
    return std::pair<int, size_t>{g_slots[k].threads.load(std::memory_order_relaxed),
                                  g_slots[k].loop.load()->Backend().Sources()};
  };
  bool found = false;
  if (!g_library_joined.exchange(true)) {
    found = true;  // the first opening thread: the library's loop, as with a single loop
  } else {
    // A loop left idle by threads that have ended serves before a new one is started.
    for (size_t k = 0; k < count && !found; ++k) {
      if (load(k) == std::pair<int, size_t>{0, 0}) {
        chosen = k;
        found = true;
      }
    }
  }
  if (!found && count < LoopLimit()) {
    chosen = count;  // a new opening thread gets a loop of its own while cores are left
    g_slots[chosen].loop.store(new EventLoop(), std::memory_order_release);
    g_slot_count.store(count + 1, std::memory_order_release);
  } else if (!found) {
    // Every core has its loop: the least loaded one (the first of those).
    std::pair<int, size_t> least = load(0);
    for (size_t k = 1; k < count; ++k) {
      const std::pair<int, size_t> other = load(k);
      if (other < least) {
        least = other;
        chosen = k;
      }
    }
  }
  g_slots[chosen].threads.fetch_add(1, std::memory_order_relaxed);
  t_assignment.loop = chosen == 0 ? &library : g_slots[chosen].loop.load();
  t_assignment.slot = chosen;
  t_assignment.generation = generation;
  return *t_assignment.loop;
}

bool EventLoop::InAnyLoopWork() {
  return t_on_loop_thread;
}

void EventLoop::ReplaceInForkedChild() {
  CreationLock() = new std::mutex;  // the old one may be held by a thread that is gone
  t_on_loop_thread = false;         // the forking thread may have been a loop's
  g_generation.fetch_add(1, std::memory_order_acq_rel);  // every assignment is stale
  g_library_joined.store(false);
  const size_t count = g_slot_count.exchange(0);
  for (size_t k = 0; k < count; ++k) {
    g_slots[k].threads.store(0);
    EventLoop* old = g_slots[k].loop.exchange(nullptr);
    if (old == nullptr) continue;
    // Left alone, never destroyed: its mutexes may be held by threads that are gone. Only
    // this process's references to its descriptors are closed; the parent's loop keeps
    // them, and the sockets registered there.
    for (const int fd : {old->impl_->epoll_fd, old->impl_->wake_fd, old->impl_->timer_fd}) {
      if (fd >= 0) close(fd);
    }
  }
}

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

void EventLoop::Stop() {
  impl_->Stop();
}

uint64_t EventLoop::WakeUps() const {
  return impl_->wake_ups.load(std::memory_order_relaxed);
}

// The loop thread runs nothing but the loop's work.
bool EventLoop::InLoopWork() const {
  return impl_->InLoopThread();
}

void EventLoop::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->stopped || impl_->stop_requested) return;
  impl_->Queue(Impl::Task{nullptr, std::move(fn), nullptr});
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
      impl_->Queue(Impl::Task{nullptr, [&fn] { fn(); }, sync});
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

// --- Descriptor sources (the backend's sockets) ---

bool AddSource(EventLoop& loop, int fd, uint32_t wanted, std::shared_ptr<LoopSource> source) {
  EventLoop::Impl& impl = loop.Backend();
  if (fd < 0 || !source) return false;
  auto entry = std::make_shared<EventLoop::Impl::Entry>();
  entry->fd = fd;
  entry->source = std::move(source);
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.stopped || impl.stop_requested || impl.by_fd.count(fd) != 0) return false;
  entry->id = impl.next_id++;
  epoll_event ev{};
  ev.events = EpollBits(wanted);
  ev.data.u64 = entry->id;
  if (epoll_ctl(impl.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  impl.by_id[entry->id] = entry;
  impl.by_fd[fd] = entry;
  return true;
}

bool ModifySource(EventLoop& loop, int fd, uint32_t wanted) {
  EventLoop::Impl& impl = loop.Backend();
  std::lock_guard<std::mutex> lock(impl.mutex);
  auto it = impl.by_fd.find(fd);
  if (it == impl.by_fd.end()) return false;
  epoll_event ev{};
  ev.events = EpollBits(wanted);
  ev.data.u64 = it->second->id;
  return epoll_ctl(impl.epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void RemoveSource(EventLoop& loop, int fd) {
  EventLoop::Impl& impl = loop.Backend();
  std::shared_ptr<EventLoop::Impl::Entry> entry;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    auto it = impl.by_fd.find(fd);
    if (it == impl.by_fd.end()) return;
    entry = it->second;
    impl.by_fd.erase(it);
    impl.by_id.erase(entry->id);
    epoll_ctl(impl.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  }
  if (impl.InLoopThread() && impl.dispatching == entry.get()) {
    entry->removed = true;  // its own callback: this thread already holds dispatch_mutex
    return;
  }
  std::lock_guard<std::mutex> lock(entry->dispatch_mutex);  // waits for a callback in progress
  entry->removed = true;
}

void PostToSource(EventLoop& loop, const std::shared_ptr<LoopSource>& source,
                  std::function<void()> fn) {
  EventLoop::Impl& impl = loop.Backend();
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.stopped || impl.stop_requested) return;
  for (const auto& [id, entry] : impl.by_id) {
    if (entry->source == source) {
      impl.Queue(EventLoop::Impl::Task{entry, std::move(fn), nullptr});
      return;
    }
  }
}

// --- Timers ---

LoopTimer::LoopTimer(EventLoop& loop, Callback on_due) : state_(std::make_shared<State>()) {
  state_->loop = &loop.Backend();
  state_->on_due = std::move(on_due);
}

LoopTimer::~LoopTimer() {
  Stop();
}

void LoopTimer::StartPeriodic(int period_ms) {
  StartPeriodicAfter(period_ms < 1 ? 1 : period_ms, period_ms);
}

void LoopTimer::StartPeriodicAfter(int first_delay_ms, int period_ms) {
  EventLoop::Impl& impl = *state_->loop;
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.stopped || impl.stop_requested) return;
  state_->period_ns = static_cast<int64_t>(period_ms < 1 ? 1 : period_ms) * 1'000'000;
  impl.Schedule(
      state_, NowNs() + static_cast<int64_t>(first_delay_ms < 0 ? 0 : first_delay_ms) * 1'000'000);
}

void LoopTimer::StartOnce(int delay_ms) {
  EventLoop::Impl& impl = *state_->loop;
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.stopped || impl.stop_requested) return;
  state_->period_ns = 0;
  impl.Schedule(state_, NowNs() + static_cast<int64_t>(delay_ms < 0 ? 0 : delay_ms) * 1'000'000);
}

void LoopTimer::Stop() {
  EventLoop::Impl& impl = *state_->loop;
  std::unique_lock<std::mutex> lock(impl.mutex);
  impl.Unschedule(*state_);
  if (impl.InLoopThread()) return;  // from its own callback, or no callback can be running
  impl.fired.wait(lock, [&] { return impl.firing != state_.get(); });
  // The call just waited for may have restarted its own timer.
  impl.Unschedule(*state_);
}

bool LoopTimer::Running() const {
  std::lock_guard<std::mutex> lock(state_->loop->mutex);
  return state_->armed;
}

}  // namespace platform
