// The lock that serialises log writers: the threads of this process and every other
// process writing the same log. Backed by a lock file, so a crashed holder cannot keep it.
#pragma once

#include <string>

namespace platform {

class LogFileLock {
 public:
  LogFileLock() = default;
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  // Opens (creating if needed) the lock file; false if it cannot. Kept open afterwards,
  // until a call names another path.
  bool Open(const std::string& lock_path);
  bool IsOpen() const { return fd_ >= 0; }
  // Waits at most timeout_ms for the other processes' holders.
  bool LockFor(int timeout_ms);
  void Unlock();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
