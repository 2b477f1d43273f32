#include "platform/log_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {

LogFileLock::~LogFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFileLock::Open(const std::string& lock_path) {
  if (fd_ >= 0 && path_ == lock_path) return true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  // Other users' processes writing the same log must be able to take the lock too.
  (void)::fchmod(fd, 0666);
  fd_ = fd;
  path_ = lock_path;
  return true;
}

bool LogFileLock::LockFor(int timeout_ms) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // flock has no timed form; short bounded retries are cheap next to a file append.
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LogFileLock::Unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace platform
