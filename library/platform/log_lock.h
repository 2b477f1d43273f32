// The lock that serialises log writers of different processes; a crashed holder cannot
// keep it. On Linux a lock file beside the log; on Windows the system-wide named mutex
// "LOG_FILE_BRIVEX_DLL", whatever the path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

class LogFileLock {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  LogFileLock() = default;
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  // Opens (creating if needed) the lock file or the mutex; false if it cannot. Kept open
  // afterwards, until a call names another path or comes from a forked child, which must
  // not share its parent's lock.
  bool Open(const std::string& lock_path);
  // Waits until `deadline` at most for the holders in other processes; tries at least once.
  bool LockUntil(Deadline deadline);
  // On the thread that took the lock (a Windows mutex belongs to its thread).
  void Unlock();

 private:
  std::intptr_t handle_ = -1;  // a descriptor on Linux, a HANDLE on Windows
  long owner_ = -1;            // id of the process that opened handle_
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
