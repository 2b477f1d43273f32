// TimerEvent on a timerfd (CLOCK_MONOTONIC, absolute schedule through it_interval) for
// the ticks and an eventfd for Set; Wait polls both.
#include "platform/timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace platform {
namespace {

timespec Duration(int ms) {
  timespec span{};
  span.tv_sec = ms / 1000;
  span.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return span;
}

}  // namespace

TimerEvent::TimerEvent()
    : timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without its descriptors the event could never be waited on: a thread waiting on it
  // would spin on failures and could not be woken for shutdown. Its owner is refused.
  if (timer_fd_ < 0 || wake_fd_ < 0) {
    const int error = errno;
    if (timer_fd_ >= 0) close(timer_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    throw std::system_error(error, std::generic_category(), "timer event descriptors");
  }
}

TimerEvent::~TimerEvent() {
  close(timer_fd_);
  close(wake_fd_);
}

void TimerEvent::Set() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto n = write(wake_fd_, &one, sizeof one);
}

void TimerEvent::SetAfter(int delay_ms) {
  itimerspec once{};
  once.it_value = Duration(delay_ms);
  if (delay_ms <= 0) once.it_value.tv_nsec = 1;  // a zero value would disarm it
  timerfd_settime(timer_fd_, 0, &once, nullptr);
}

void TimerEvent::Reset() {
  Take(true, true);
}

// Consumes a pending Set and the pending ticks of the descriptors named; true if there
// was any.
bool TimerEvent::Take(bool timer, bool wake) {
  uint64_t value = 0;
  bool taken = false;
  if (timer && read(timer_fd_, &value, sizeof value) == sizeof value && value > 0) {
    merged_ += value - 1;
    taken = true;
  }
  if (wake && read(wake_fd_, &value, sizeof value) == sizeof value) taken = true;
  return taken;
}

WaitResult TimerEvent::Wait(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int wait_ms = timeout_ms < 0 ? -1 : timeout_ms;
  for (;;) {
    // A set state shows as a readable descriptor, so poll comes first and only what it
    // reports is read: one poll and one read per wake-up of the polling loop.
    pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) return WaitResult::Failed;
    // Readable but nothing to take (another waiter took it, or the timer was re-armed):
    // the loop waits again for what is left of the time.
    if (ready > 0 && Take(fds[0].revents != 0, fds[1].revents != 0)) return WaitResult::Signaled;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return WaitResult::Timeout;
      wait_ms = static_cast<int>(left.count());
    }
  }
}

PeriodicTimer::PeriodicTimer(int period_ms, TimerEvent& target)
    : target_(target), merged_at_start_(target.merged_.load()) {
  itimerspec schedule{};
  schedule.it_interval = Duration(period_ms < 1 ? 1 : period_ms);
  schedule.it_value = schedule.it_interval;
  running_ = timerfd_settime(target.timer_fd_, 0, &schedule, nullptr) == 0;
}

PeriodicTimer::~PeriodicTimer() {
  if (!running_) return;
  // Disarming also drops the ticks not taken yet.
  const itimerspec stopped{};
  timerfd_settime(target_.timer_fd_, 0, &stopped, nullptr);
}

uint64_t PeriodicTimer::MergedTicks() const {
  return target_.merged_.load() - merged_at_start_;
}

}  // namespace platform
