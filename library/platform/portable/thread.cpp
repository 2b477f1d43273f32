// Worker thread with a terminate mark and cooperative suspension.
#include "platform/thread.h"

namespace platform {

namespace {
// The Thread whose body runs on this OS thread, so that WaitFor can refuse to join itself.
thread_local const Thread* tls_current = nullptr;
}  // namespace

Thread::Thread(bool create_suspended) : suspended_(create_suspended) {}

Thread::~Thread() {
  // Safety net only: by now the derived part is gone, so its body must have ended.
  Terminate();
  if (tls_current == this) {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (thread_.joinable()) thread_.detach();
    return;
  }
  WaitFor();
}

void Thread::Start() {
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    tls_current = this;
    if (WaitWhileSuspended()) Execute();
  });
}

void Thread::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  suspended_ = false;
  cv_.notify_all();
}

void Thread::Suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  suspended_ = true;
}

bool Thread::Suspended() const {
  return suspended_.load();
}

void Thread::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  terminated_ = true;
  cv_.notify_all();
}

bool Thread::Terminated() const {
  return terminated_.load();
}

void Thread::WaitFor() {
  if (tls_current == this) return;
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void Thread::Yield() {
  std::this_thread::yield();
}

bool Thread::WaitWhileSuspended() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !suspended_.load() || terminated_.load(); });
  return !terminated_.load();
}

}  // namespace platform
