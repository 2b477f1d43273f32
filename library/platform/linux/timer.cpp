// Periodic timers on timerfd (CLOCK_MONOTONIC, absolute schedule through it_interval),
// all served by one library-wide thread that waits on every timerfd with epoll.
#include "platform/timer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "platform/event.h"

namespace platform {
namespace {

class TimerService {
 public:
  static TimerService& Instance() {
    // Never deleted: timers may still be destroyed by other static destructors after
    // the unload hook below has stopped the thread.
    static TimerService* service = Create();
    return *service;
  }
  static TimerService* Existing() { return existing_.load(); }

  int Add(int period_ms, Event& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoll_fd_ < 0 || stopped_) return -1;
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return -1;
    if (period_ms < 1) period_ms = 1;
    itimerspec schedule{};
    schedule.it_interval.tv_sec = period_ms / 1000;
    schedule.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    schedule.it_value = schedule.it_interval;
    const int id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(id);
    if (timerfd_settime(fd, 0, &schedule, nullptr) != 0 ||
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      return -1;
    }
    timers_[id] = Entry{fd, &target, 0};
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    return id;
  }

  void Remove(int id) {
    // Expirations are handled under this lock, so once it is taken no set is in flight.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    timers_.erase(it);
  }

  uint64_t MergedTicks(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    return it == timers_.end() ? 0 : it->second.merged;
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      thread.detach();
      return;
    }
    thread.join();
  }

 private:
  struct Entry {
    int fd;
    Event* target;
    uint64_t merged;
  };

  static TimerService* Create() {
    auto* service = new TimerService();
    existing_.store(service);
    return service;
  }

  TimerService() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      if (epoll_fd_ >= 0) close(epoll_fd_);
      epoll_fd_ = -1;
    }
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      const int n = epoll_wait(epoll_fd_, events, 16, -1);
      if (n < 0 && errno != EINTR) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) continue;
        auto it = timers_.find(static_cast<int>(events[i].data.u64));
        if (it == timers_.end()) continue;  // removed after epoll_wait returned
        uint64_t expirations = 0;
        if (read(it->second.fd, &expirations, sizeof expirations) != sizeof expirations) continue;
        if (expirations > 1) it->second.merged += expirations - 1;
        it->second.target->Set();
      }
    }
  }

  static constexpr uint64_t kWakeId = ~uint64_t{0};
  static inline std::atomic<TimerService*> existing_{nullptr};

  std::mutex mutex_;
  std::map<int, Entry> timers_;
  int next_id_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool stopped_ = false;
  std::thread thread_;
};

// Stops the timer thread when the library unloads (or the program ends).
struct TimerServiceStopper {
  ~TimerServiceStopper() {
    if (TimerService* service = TimerService::Existing()) service->Stop();
  }
} timer_service_stopper;

}  // namespace

PeriodicTimer::PeriodicTimer(int period_ms, Event& target)
    : id_(TimerService::Instance().Add(period_ms, target)) {}

PeriodicTimer::~PeriodicTimer() {
  if (id_ >= 0) TimerService::Instance().Remove(id_);
}

uint64_t PeriodicTimer::MergedTicks() const {
  return id_ >= 0 ? TimerService::Instance().MergedTicks(id_) : 0;
}

}  // namespace platform
