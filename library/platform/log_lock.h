// The lock that serialises log writers of different processes. Backed by a lock file,
// so a crashed holder cannot keep it.
#pragma once

#include <chrono>
#include <string>

namespace platform {

class LogFileLock {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  LogFileLock() = default;
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  // Opens (creating if needed) the lock file; false if it cannot. Kept open afterwards,
  // until a call names another path or comes from a forked child, which must not share
  // its parent's lock.
  bool Open(const std::string& lock_path);
  // Waits until `deadline` at most for the holders in other processes; tries at least once.
  bool LockUntil(Deadline deadline);
  void Unlock();

 private:
  int fd_ = -1;
  long owner_ = -1;  // id of the process that opened fd_
  std::string path_;
};

// Releases a taken LogFileLock on every way out of a scope.
class LogFileLockHold {
 public:
  explicit LogFileLockHold(LogFileLock& lock) : lock_(lock) {}
  ~LogFileLockHold() { lock_.Unlock(); }
  LogFileLockHold(const LogFileLockHold&) = delete;
  LogFileLockHold& operator=(const LogFileLockHold&) = delete;

 private:
  LogFileLock& lock_;
};

}  // namespace platform
