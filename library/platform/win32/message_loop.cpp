// MessageLoop on a message-only window. Socket notifications use one message number per
// watch, so a notification still queued for a closed socket never reaches a later socket
// that Winsock gave the same handle.
#include "platform/win32/message_loop.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace platform::win32 {

class MessageLoop::Source {
 public:
  // Set under the loop's turn; read anywhere.
  std::atomic<bool> removed{false};
  // Loop's thread only.
  bool waiting = false;  // listed in waiting_
  std::deque<std::function<void()>> kept;
};

namespace {

// How deep the calling thread is in work of a loop, and the loop it holds through RunSync.
thread_local int t_work_depth = 0;
thread_local const MessageLoop* t_holding = nullptr;

constexpr UINT kTasksMessage = WM_APP;
constexpr UINT kTimersMessage = WM_APP + 1;
constexpr UINT kResumeMessage = WM_APP + 2;
constexpr UINT kFirstWatchMessage = WM_APP + 16;
constexpr UINT kLastWatchMessage = 0xBFFF;  // the end of the range for private messages
// Message-only windows looked at to tell whether a thread owns one: a bound for the search.
constexpr int kMaxMessageWindows = 4096;
constexpr wchar_t kWindowClass[] = L"BrivexMessageLoop";

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// A thread's own loop, and what ends it with the thread. It lives in a system TLS slot,
// not in a thread_local object: mingw-w64's run time frees a thread's thread_local
// storage before it runs their destructors, so such an object would be read after its
// memory went (on 32-bit Windows, the ending host thread crashed releasing the loop).
struct ThreadLoop {
  std::shared_ptr<MessageLoop> loop;
  void (*end)(MessageLoop&) = nullptr;
};

DWORD ThreadLoopSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

ThreadLoop* HeldThreadLoop() {
  const DWORD slot = ThreadLoopSlot();
  return slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<ThreadLoop*>(TlsGetValue(slot));
}

// Only for its destructor, which the run time calls when the thread ends: it reads
// nothing of its own object, whose storage may be gone by then.
struct ThreadEnd {
  ~ThreadEnd() {
    const std::unique_ptr<ThreadLoop> held(HeldThreadLoop());
    if (!held) return;
    TlsSetValue(ThreadLoopSlot(), nullptr);
    if (held->loop && held->end) held->end(*held->loop);
  }
  void Arm() {}
};
thread_local ThreadEnd t_thread_end;

// Makes loop the calling thread's own until it ends, then calls end (if any) on it. The
// slot must exist (ThreadLoopSlot() is not TLS_OUT_OF_INDEXES).
void KeepThreadLoop(std::shared_ptr<MessageLoop> loop, void (*end)(MessageLoop&)) {
  TlsSetValue(ThreadLoopSlot(), new ThreadLoop{std::move(loop), end});
  t_thread_end.Arm();  // the first use registers the destructor for this thread
}

BOOL CALLBACK FoundWindow(HWND, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return FALSE;
}

}  // namespace

MessageLoop::MessageLoop()
    : next_watch_message_(kFirstWatchMessage), general_(std::make_shared<Source>()) {}

MessageLoop::~MessageLoop() = default;

bool MessageLoop::CallingThreadOwnsWindow() {
  if (!IsGUIThread(FALSE)) return false;
  bool found = false;
  EnumThreadWindows(GetCurrentThreadId(), &FoundWindow, reinterpret_cast<LPARAM>(&found));
  if (found) return true;
  // Message-only windows are not among the thread's top-level windows.
  const DWORD self = GetCurrentThreadId();
  HWND window = nullptr;
  for (int i = 0; i < kMaxMessageWindows; ++i) {
    window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr);
    if (window == nullptr) break;
    if (GetWindowThreadProcessId(window, nullptr) == self) return true;
  }
  return false;
}

std::shared_ptr<MessageLoop> MessageLoop::ForCallingThread() {
  if (const ThreadLoop* held = HeldThreadLoop()) return held->loop;
  // Without a slot to keep it in, a loop of the thread's own could never end with it.
  if (ThreadLoopSlot() != TLS_OUT_OF_INDEXES && CallingThreadOwnsWindow()) {
    std::shared_ptr<MessageLoop> loop(new MessageLoop);
    // Started now, not when the thread ends: the loader's lock is held then.
    loop->heir_ = LibraryLoop();
    if (loop->Bind()) {
      KeepThreadLoop(loop, [](MessageLoop& ending) { ending.ThreadEnded(); });
      return loop;
    }
  }
  return LibraryLoop();
}

namespace {

// Starts a thread of the library's that binds `loop` and pumps its messages until the
// process ends; returns once the loop is bound (or failed to bind).
void StartLibraryThread(const std::shared_ptr<MessageLoop>& loop,
                        bool (*bind)(const std::shared_ptr<MessageLoop>&)) {
  // Never ends: the library's code is pinned in memory (an unload under a running thread
  // would pull its code away). Pinned once, with the first thread.
  static const bool pinned = [] {
    HMODULE module = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(&ThisModule), &module) != 0;
  }();
  (void)pinned;
  struct Start {
    std::shared_ptr<MessageLoop> loop;
    bool (*bind)(const std::shared_ptr<MessageLoop>&);
    HANDLE ready;
  };
  // Read by the thread until it sets `ready`, freed here once it has.
  auto* start = new Start{loop, bind, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* context) WINAPI -> DWORD {
        auto* starting = static_cast<Start*>(context);
        std::shared_ptr<MessageLoop> bound_loop = starting->loop;
        const bool bound = starting->bind(bound_loop);
        SetEvent(starting->ready);
        if (!bound) return 1;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        return 0;
      },
      start, 0, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(start->ready, INFINITE);
    CloseHandle(thread);
  }
  // Without the event nothing tells when the thread is done with it: kept then.
  if (start->ready == nullptr) return;
  CloseHandle(start->ready);
  delete start;
}

}  // namespace

bool MessageLoop::BindLibraryThread(const std::shared_ptr<MessageLoop>& loop) {
  const bool bound = loop->Bind();
  if (ThreadLoopSlot() != TLS_OUT_OF_INDEXES) KeepThreadLoop(loop, nullptr);
  return bound;
}

std::shared_ptr<MessageLoop> MessageLoop::LibraryLoop() {
  // Never destroyed: its thread runs until the process ends.
  static std::shared_ptr<MessageLoop>* library = [] {
    auto* created = new std::shared_ptr<MessageLoop>(new MessageLoop);
    StartLibraryThread(*created, &MessageLoop::BindLibraryThread);
    return created;
  }();
  return *library;
}

std::shared_ptr<MessageLoop> MessageLoop::NewLibraryLoop() {
  std::shared_ptr<MessageLoop> created(new MessageLoop);
  StartLibraryThread(created, &MessageLoop::BindLibraryThread);
  return created;
}

bool MessageLoop::Bind() {
  static const ATOM window_class = [] {
    WNDCLASSEXW description{};
    description.cbSize = sizeof description;
    description.lpfnWndProc = &MessageLoop::WindowProc;
    description.hInstance = ThisModule();
    description.lpszClassName = kWindowClass;
    const ATOM atom = RegisterClassExW(&description);
    // Another copy of the library in the process registered it already: same procedure.
    return atom != 0 ? atom : ATOM{1};
  }();
  (void)window_class;
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ThisModule(), nullptr);
  if (window == nullptr) return false;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  std::lock_guard<std::mutex> lock(mutex_);
  thread_id_ = GetCurrentThreadId();
  window_ = window;
  return true;
}

void MessageLoop::ThreadEnded() {
  HWND window = nullptr;
  {
    std::lock_guard<std::recursive_mutex> turn(turn_);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    for (auto& [message, watch] : watches_) WSAAsyncSelect(watch.socket, window_, 0, 0);
    watches_.clear();
    timers_.clear();
    // The work kept for its turn came before the work still queued.
    for (const std::shared_ptr<Source>& source : waiting_) {
      source->waiting = false;
      for (std::function<void()>& fn : source->kept) HandOverLocked(source, std::move(fn));
      source->kept.clear();
    }
    waiting_.clear();
    for (Task& task : tasks_) HandOverLocked(std::move(task.source), std::move(task.fn));
    tasks_.clear();
    window = std::exchange(window_, nullptr);
    if (window != nullptr) CancelMessageAt(window);
    thread_id_ = 0;
  }
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
}

void MessageLoop::HandOverLocked(std::shared_ptr<Source> source, std::function<void()> fn) {
  if (!heir_) return;
  heir_->Post(nullptr, [self = shared_from_this(), source = std::move(source),
                        fn = std::move(fn)]() mutable { self->RunHandedOver(*source, fn); });
}

void MessageLoop::RunHandedOver(const Source& source, std::function<void()>& fn) {
  // As RunSync holds the loop: none of its other work runs meanwhile, and inside fn the
  // calling thread runs work of this loop. Remove sets `removed` with the loop held.
  std::lock_guard<std::recursive_mutex> turn(turn_);
  struct Holding {
    const MessageLoop* held;
    explicit Holding(const MessageLoop* loop) : held(std::exchange(t_holding, loop)) {
      ++t_work_depth;
    }
    ~Holding() {
      --t_work_depth;
      t_holding = held;
    }
  } holding(this);
  if (!source.removed) {
    try {
      fn();
    } catch (...) {
      // As on the loop's own thread: one callback does not take the others down.
    }
  }
  fn = nullptr;  // what it holds (its connection, say) goes as work of this loop too
}

LRESULT CALLBACK MessageLoop::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* loop = reinterpret_cast<MessageLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (loop != nullptr && message >= kTasksMessage && message <= kLastWatchMessage) {
    loop->Handle(message, wparam, lparam);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void MessageLoop::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakeups_;
  }
  switch (message) {
    case kTasksMessage:
      RunTasks();
      return;
    case kTimersMessage:
      RunDueTimers();
      return;
    case kResumeMessage:
      Drain();
      return;
    default:
      break;
  }
  std::shared_ptr<Source> source;
  std::shared_ptr<const std::function<void(WORD, WORD)>> on_event;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = watches_.find(message);
    if (it == watches_.end() || it->second.socket != static_cast<SOCKET>(wparam)) return;
    source = it->second.source;
    on_event = it->second.on_event;
  }
  const WORD event = WSAGETSELECTEVENT(lparam);
  const WORD error = WSAGETSELECTERROR(lparam);
  RunInTurn(source, [this, message, wparam, on_event, event, error] {
    {
      // Unwatched while it waited for its turn: dropped like a queued message.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = watches_.find(message);
      if (it == watches_.end() || it->second.socket != static_cast<SOCKET>(wparam)) return;
    }
    (*on_event)(event, error);
  });
}

void MessageLoop::RunInTurn(const std::shared_ptr<Source>& source, std::function<void()> fn) {
  if (source->removed) return;
  source->kept.push_back(std::move(fn));
  if (!source->waiting) {
    source->waiting = true;
    waiting_.push_back(source);
  }
  Drain();
}

void MessageLoop::Drain() {
  // Work of the loop runs already: a callback pumps messages. The Drain that runs it goes
  // on once it returns.
  if (busy_) return;
  // Held by another thread: that thread posts a resume when it lets go.
  if (!turn_.try_lock()) return;
  std::lock_guard<std::recursive_mutex> turn(turn_, std::adopt_lock);
  busy_ = true;
  ++t_work_depth;
  while (!waiting_.empty()) {
    std::shared_ptr<Source> source = std::move(waiting_.front());
    waiting_.pop_front();
    source->waiting = false;
    while (!source->kept.empty() && !source->removed) {
      std::function<void()> fn = std::move(source->kept.front());
      source->kept.pop_front();
      try {
        fn();
      } catch (...) {
        // A callback must not take the loop of every other connection down with it.
      }
    }
    source->kept.clear();  // removed meanwhile
  }
  --t_work_depth;
  busy_ = false;
}

void MessageLoop::LetGo() {
  // Kept work runs from the loop's own message, not inside the caller's call.
  if (!InLoopThread() || !waiting_.empty()) PostMessageToLoop(kResumeMessage);
}

void MessageLoop::PostMessageToLoop(UINT message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ != nullptr) PostMessageW(window_, message, 0, 0);
}

void MessageLoop::RunTasks() {
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(tasks_);
    tasks_posted_ = false;
  }
  for (Task& task : batch) RunInTurn(task.source, std::move(task.fn));
}

std::shared_ptr<MessageLoop::Source> MessageLoop::AddSource() {
  return std::make_shared<Source>();
}

void MessageLoop::Remove(const std::shared_ptr<Source>& source) {
  if (!source) return;
  {
    // Waits for work of the loop in progress on its thread.
    std::lock_guard<std::recursive_mutex> turn(turn_);
    source->removed = true;
    std::lock_guard<std::mutex> lock(mutex_);
    UnwatchLocked(*source);
    std::erase_if(timers_, [&](const auto& entry) { return entry.second.source == source; });
    std::erase_if(tasks_, [&](const Task& task) { return task.source == source; });
    ArmWakeLocked();
  }
  LetGo();
}

bool MessageLoop::WatchSocket(const std::shared_ptr<Source>& source, SOCKET socket, long events,
                              std::function<void(WORD event, WORD error)> on_event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || window_ == nullptr || source->removed) return false;
  // The next free message number, cycling through the range.
  constexpr UINT kRange = kLastWatchMessage - kFirstWatchMessage + 1;
  UINT message = 0;
  for (UINT i = 0; i < kRange; ++i) {
    const UINT candidate = next_watch_message_;
    next_watch_message_ = candidate == kLastWatchMessage ? kFirstWatchMessage : candidate + 1;
    if (watches_.count(candidate) == 0) {
      message = candidate;
      break;
    }
  }
  if (message == 0) return false;
  if (WSAAsyncSelect(socket, window_, message, events) != 0) return false;
  watches_[message] = Watch{
      source, socket, std::make_shared<const std::function<void(WORD, WORD)>>(std::move(on_event))};
  return true;
}

void MessageLoop::UnwatchSocket(const std::shared_ptr<Source>& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  UnwatchLocked(*source);
}

void MessageLoop::UnwatchLocked(const Source& source) {
  std::erase_if(watches_, [&](const auto& entry) {
    if (entry.second.source.get() != &source) return false;
    WSAAsyncSelect(entry.second.socket, window_, 0, 0);  // no further notification
    return true;
  });
}

void MessageLoop::RewatchSocket(const std::shared_ptr<Source>& source, long events) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [message, watch] : watches_) {
    if (watch.source == source) WSAAsyncSelect(watch.socket, window_, message, events);
  }
}

void MessageLoop::Post(const std::shared_ptr<Source>& source, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) {
    HandOverLocked(source ? source : general_, std::move(fn));
    return;
  }
  if (window_ == nullptr) return;
  tasks_.push_back(Task{source ? source : general_, std::move(fn)});
  // One message for a batch: the queue of a thread is bounded, the batch is not.
  if (!tasks_posted_) tasks_posted_ = PostMessageW(window_, kTasksMessage, 0, 0) != 0;
}

void MessageLoop::RunSync(const std::function<void()>& fn) {
  {
    std::lock_guard<std::recursive_mutex> turn(turn_);
    // On the loop's thread, a message pump inside fn must not start other work either.
    const bool on_loop_thread = InLoopThread();
    const bool was_busy = busy_;
    if (on_loop_thread) busy_ = true;
    const MessageLoop* held = std::exchange(t_holding, this);
    ++t_work_depth;
    try {
      fn();
    } catch (...) {
      --t_work_depth;
      t_holding = held;
      if (on_loop_thread) busy_ = was_busy;
      throw;
    }
    --t_work_depth;
    t_holding = held;
    if (on_loop_thread) busy_ = was_busy;
  }
  LetGo();
}

bool MessageLoop::HeldByCallingThread() const {
  return t_holding == this;
}

bool MessageLoop::RunningWorkHere() const {
  return (InLoopThread() && busy_) || HeldByCallingThread();
}

bool MessageLoop::InsideWork() {
  return t_work_depth > 0;
}

MessageLoop::TimerId MessageLoop::StartTimer(const std::shared_ptr<Source>& source,
                                             Clock::time_point first, Clock::duration period,
                                             std::function<void(uint64_t merged)> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || window_ == nullptr) return 0;
  const TimerId id = next_timer_++;
  timers_[id] = Timer{source ? source : general_, first,
                      period.count() > 0 ? period : Clock::duration::zero(),
                      std::make_shared<const std::function<void(uint64_t)>>(std::move(fn))};
  ArmWakeLocked();
  return id;
}

void MessageLoop::DropTimer(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.erase(id);
  ArmWakeLocked();
}

bool MessageLoop::TimerScheduled(TimerId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.count(id) != 0;  // a one-shot leaves once its call has begun
}

void MessageLoop::ArmWakeLocked() {
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& [id, timer] : timers_) {
    if (!timer.queued) earliest = std::min(earliest, timer.next);
  }
  if (earliest == wake_armed_for_ || window_ == nullptr) return;
  wake_armed_for_ = earliest;
  if (earliest == Clock::time_point::max()) {
    CancelMessageAt(window_);
  } else {
    PostMessageAt(window_, kTimersMessage, earliest);
  }
}

void MessageLoop::RunDueTimers() {
  std::vector<std::pair<TimerId, std::shared_ptr<Source>>> due;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_armed_for_ = Clock::time_point::max();  // the clock has let go of its request
    for (auto& [id, timer] : timers_) {
      if (timer.queued || timer.next > now) continue;
      timer.queued = true;
      due.emplace_back(id, timer.source);
    }
    ArmWakeLocked();
  }
  for (const auto& [id, source] : due) RunInTurn(source, [this, id = id] { CallTimer(id); });
}

void MessageLoop::CallTimer(TimerId id) {
  std::shared_ptr<const std::function<void(uint64_t)>> fn;
  uint64_t ticks = 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;  // stopped while the call waited for its turn
    Timer& timer = it->second;
    timer.queued = false;
    fn = timer.fn;
    if (timer.period.count() > 0) {
      // Absolute schedule: counted from the last due time, not from now.
      const Clock::time_point now = Clock::now();
      if (now > timer.next) ticks += static_cast<uint64_t>((now - timer.next) / timer.period);
      timer.next += timer.period * static_cast<int64_t>(ticks);
    } else {
      timers_.erase(it);
    }
    ArmWakeLocked();
  }
  (*fn)(ticks - 1);
}

uint64_t MessageLoop::Wakeups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakeups_;
}

}  // namespace platform::win32
