#include "platform/log_lock.h"

#include <windows.h>

#include "platform/wait_time.h"

namespace platform {
namespace {

// The system-wide name every copy of the library shares, whatever its directory.
constexpr char kMutexName[] = "LOG_FILE_BRIVEX_DLL";

HANDLE Handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

LogFileLock::~LogFileLock() {
  if (handle_ != -1) ::CloseHandle(Handle(handle_));
}

bool LogFileLock::Open(const std::string& lock_path) {
  // One mutex serves every log path; it is created on first use and kept.
  if (handle_ != -1) return true;
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, kMutexName);
  // Made by another user's process: waiting on it needs only the right to synchronise.
  if (mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED)
    mutex = ::OpenMutexA(SYNCHRONIZE, FALSE, kMutexName);
  if (mutex == nullptr) return false;
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
  owner_ = static_cast<long>(::GetCurrentProcessId());
  path_ = lock_path;
  return true;
}

bool LogFileLock::LockUntil(Deadline deadline) {
  if (handle_ == -1) return false;
  switch (::WaitForSingleObject(Handle(handle_), static_cast<DWORD>(MillisecondsUntil(deadline)))) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_ABANDONED:
      // Its holder ended without letting go; each entry is one append, so the log is
      // whole and the mutex is ours now.
      return true;
    default:
      return false;
  }
}

void LogFileLock::Unlock() {
  if (handle_ != -1) ::ReleaseMutex(Handle(handle_));
}

}  // namespace platform
