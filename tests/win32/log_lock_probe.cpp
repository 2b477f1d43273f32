// The other process of the log lock test.
//   try            exit 0 when the log lock could be had within 300 ms (and lets it go), else 1
//   take-and-exit  takes the lock and ends without letting it go (exit 0), else 1
#include <chrono>
#include <cstring>

#include "platform/log_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::LogFileLock lock;
  if (!lock.Open("ignored on Windows")) return 3;
  const bool got =
      lock.LockUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  if (std::strcmp(argv[1], "try") == 0) {
    if (got) lock.Unlock();
    return got ? 0 : 1;
  }
  if (std::strcmp(argv[1], "take-and-exit") == 0) return got ? 0 : 1;
  return 2;
}
