#include "Globalfunctions/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/local_time.h"
#include "platform/log_lock.h"
#include "platform/module_path.h"
#include "platform/warning.h"

namespace {

constexpr char kCaption[] = "Brivex_DLLInterface.dll";
constexpr char kLogFileName[] = "Error_Brivex_DLLInterface.log";
constexpr char kLockFileName[] = "LOG_FILE_BRIVEX_DLL.lock";
constexpr int kLockTimeoutMs = 500;
constexpr size_t kPathCapacity = 500;
constexpr char kHeader[] =
    "Error Log File for the \"Brivex_DLLInterface.dll\"\t\t"
    "Each entry: date, time, module address, error description\r\n\r\n"
    "Date\t\tHour\t\tIP Address\tError description\r\n\r\n";

// Serialises this process's threads; the lock file serialises processes. Built on a
// condition variable because a timed mutex wait is invisible to the race detector.
class ProcessLogLock {
 public:
  bool LockFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_for(lock, timeout, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void Unlock() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
};

struct ProcessLogGuard {
  ProcessLogLock& lock;
  ~ProcessLogGuard() { lock.Unlock(); }
};

ProcessLogLock g_log_lock;
std::mutex g_text_mutex;  // guards g_last_error for readers that take no log lock
std::string g_last_error = "No Error";
platform::LogFileLock g_file_lock;

void SetLastError(const std::string& text) {
  std::lock_guard lock(g_text_mutex);
  g_last_error = text;
}

std::string AddressField(const std::string& address) {
  if (address == "0") return "None           \t";
  std::string field = address;
  if (field.size() < 15) field.append(15 - field.size(), ' ');
  return field + "\t";
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends one entry; creates the file with its header when it does not exist.
// Returns the reason when the file cannot be written.
const char* AppendEntry(const std::string& log_path, const std::string& entry) {
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  bool created = false;
  if (fd < 0) {
    fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                0666);
    created = fd >= 0;
  }
  if (fd < 0) return "Unable to open or create the Error log file";
  bool ok = (!created || WriteAll(fd, kHeader)) && WriteAll(fd, entry);
  ::close(fd);
  return ok ? nullptr : "Unable to write the Error log file";
}

}  // namespace

void WriteErrorLog(const std::string& text, const std::string& address) {
  try {
    if (!g_log_lock.LockFor(std::chrono::milliseconds(kLockTimeoutMs))) {
      platform::ShowWarning(kCaption, "Unable to write the Error log file (Mutex error)");
      return;
    }
    ProcessLogGuard process_guard{g_log_lock};
    // The lock file lies beside the log, so the path is needed before the lock.
    std::optional<std::string> module = platform::ModuleFilePath();
    std::string directory;
    if (module && module->size() < kPathCapacity) {
      size_t slash = module->rfind(platform::kPathSeparator);
      directory = slash == std::string::npos ? std::string(".") : module->substr(0, slash);
      if (directory.empty()) directory = std::string(1, platform::kPathSeparator);
    }
    if (directory.empty()) {
      SetLastError(text);
      platform::ShowWarning(kCaption, "Unable to get entire module path of the DLL");
      return;
    }
    std::string prefix = directory.back() == platform::kPathSeparator
                             ? directory
                             : directory + platform::kPathSeparator;
    if (!g_file_lock.Open(prefix + kLockFileName)) {
      platform::ShowWarning(kCaption, "Unable to Create Mutex for Log File writing");
      return;
    }
    if (!g_file_lock.LockFor(kLockTimeoutMs)) {
      platform::ShowWarning(kCaption, "Unable to write the Error log file (Mutex error)");
      return;
    }
    SetLastError(text);
    std::string entry = platform::LocalShortDate() + "\t";
    entry += platform::LocalLongTime() + "\t";
    entry += AddressField(address);
    entry += text + "\r\n\r\n";
    const char* failure = AppendEntry(prefix + kLogFileName, entry);
    g_file_lock.Unlock();
    if (failure) platform::ShowWarning(kCaption, failure);
  } catch (...) {
    // Out of memory while building texts: the caller's own failure result stands.
  }
}

std::string LastErrorText() {
  std::lock_guard lock(g_text_mutex);
  return g_last_error;
}
