#include "platform/log_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

LogFileLock::~LogFileLock() {
  if (handle_ >= 0) ::close(Fd(handle_));
}

bool LogFileLock::Open(const std::string& lock_path) {
  const long self = ::getpid();
  if (handle_ >= 0 && path_ == lock_path && owner_ == self) return true;
  if (handle_ >= 0) {
    // In a forked child this descriptor shares the parent's open file, and with it the
    // parent's lock; closing the child's copy leaves the parent's lock in place.
    ::close(Fd(handle_));
    handle_ = -1;
  }
  // Read-only: flock needs no write access, so a lock file that another user created
  // serves every user who can read it.
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  handle_ = fd;
  owner_ = self;
  path_ = lock_path;
  return true;
}

bool LogFileLock::LockUntil(Deadline deadline) {
  if (handle_ < 0) return false;
  // flock has no timed form; short bounded retries are cheap next to a file append.
  for (;;) {
    if (::flock(Fd(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LogFileLock::Unlock() {
  if (handle_ >= 0) ::flock(Fd(handle_), LOCK_UN);
}

}  // namespace platform
