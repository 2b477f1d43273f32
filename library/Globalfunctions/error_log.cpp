#include "Globalfunctions/error_log.h"

#include <chrono>
#include <optional>
#include <string>

#include "Globalfunctions/log_location.h"
#include "platform/fork.h"
#include "platform/local_time.h"
#include "platform/log_directory.h"
#include "platform/log_file.h"
#include "platform/log_lock.h"
#include "platform/module_path.h"
#include "platform/thread_annotations.h"
#include "platform/warning.h"

namespace {

constexpr int kLockTimeoutMs = 500;
constexpr size_t kPathCapacity = 500;
constexpr char kHeader[] =
    "Error Log File for the \"Brivex_DLLInterface.dll\"\t\t"
    "Each entry: date, time, module address, error description\r\n\r\n"
    "Date\t\tHour\t\tIP Address\tError description\r\n\r\n";

// Serialises this process's threads; the lock file serialises processes. Built on a
// condition variable because a timed mutex wait is invisible to the race detector.
class CAPABILITY("mutex") ProcessLogLock {
 public:
  bool LockUntil(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true)
      EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    while (busy_) {
      if (free_.wait_until(lock, deadline) == std::cv_status::timeout && busy_) return false;
    }
    busy_ = true;
    return true;
  }
  void Unlock() RELEASE() EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  platform::Mutex mutex_;
  platform::CondVar free_;
  bool busy_ GUARDED_BY(mutex_) = false;
};

// Lets go of a ProcessLogLock that LockUntil took, at the end of the scope.
class SCOPED_CAPABILITY ProcessLogGuard {
 public:
  explicit ProcessLogGuard(ProcessLogLock& lock) REQUIRES(lock) : lock_(lock) {}
  ~ProcessLogGuard() RELEASE() { lock_.Unlock(); }
  ProcessLogGuard(const ProcessLogGuard&) = delete;
  ProcessLogGuard& operator=(const ProcessLogGuard&) = delete;

 private:
  ProcessLogLock& lock_;
};

// Held through pointers so that a forked child can replace them: a thread of the parent
// may have held one at the fork, and that thread does not exist in the child to let go.
ProcessLogLock* g_log_lock = new ProcessLogLock;
platform::Mutex* g_text_mutex = new platform::Mutex;  // guards g_last_error for readers
                                                      // that take no log lock

void StartAfreshInForkedChild() {
  // The parent's copies are left as they are: nothing in the child may wait on them.
  g_log_lock = new ProcessLogLock;
  g_text_mutex = new platform::Mutex;
}
[[maybe_unused]] const bool g_fork_handler =
    (platform::RunInForkedChildren(&StartAfreshInForkedChild), true);
std::string g_last_error GUARDED_BY(*g_text_mutex) = "No Error";
platform::LogFileLock g_file_lock;
std::string g_notice_given GUARDED_BY(*g_log_lock);  // the last notice about the log's place

// Warnings name the library by its own file, as the loader found it, so that a reader
// knows which copy spoke; the build's file name when the path is unknown.
std::string Caption(const std::optional<std::string>& module) {
  if (!module) return platform::kLibraryFileName;
  size_t slash = module->rfind(platform::kPathSeparator);
  std::string name = slash == std::string::npos ? *module : module->substr(slash + 1);
  return name.empty() ? std::string(platform::kLibraryFileName) : name;
}

void SetLastError(const std::string& text) {
  platform::MutexLock lock(*g_text_mutex);
  g_last_error = text;
}

std::string AddressField(const std::string& address) {
  if (address == "0") return "None           \t";
  std::string field = address;
  if (field.size() < 15) field.append(15 - field.size(), ' ');
  return field + "\t";
}

std::string Reason(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + platform::FileErrorText(error);
}

// Appends one entry; creates the file with its header when it does not exist. Each
// entry (with the header, for a new file) is a single append, so that it cannot mix with
// another process's entry even when no lock file could be had. Returns the reason when
// the file cannot be written, or an empty text.
std::string AppendEntry(const std::string& log_path, const std::string& entry) {
  platform::AppendFile file;
  if (!file.Open(log_path))
    return Reason("Unable to open or create the Error log file", log_path, file.Error());
  if (!file.Write(file.Created() ? kHeader + entry : entry))
    return Reason("Unable to write the Error log file", log_path, file.Error());
  return std::string();
}

}  // namespace

void WriteErrorLog(const std::string& text, const std::string& address) {
  try {
    // One deadline for both locks: a caller waits about 500 ms at most in all.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockTimeoutMs);
    // The lock file lies beside the log, so the path is needed before the lock.
    std::optional<std::string> module = platform::ModuleFilePath();
    const std::string caption = Caption(module);
    if (!g_log_lock->LockUntil(deadline)) {
      platform::ShowWarning(caption, "Unable to write the Error log file (Mutex error)");
      return;
    }
    ProcessLogGuard process_guard(*g_log_lock);
    // Without the library's own directory the other places still serve.
    std::string directory;
    if (module && module->size() < kPathCapacity) {
      const size_t slash = module->rfind(platform::kPathSeparator);
      directory = slash == std::string::npos ? std::string(".") : module->substr(0, slash);
      if (directory.empty()) directory = std::string(1, platform::kPathSeparator);
    } else {
      platform::ShowWarning(caption, "Unable to get entire module path of the DLL");
    }
    const LogLocation location = ChooseLogLocation(directory, true);
    // Once per process (per notice), not once per failure: the user needs to be told
    // where to look, or that there is no log, not told again at every entry.
    if (const std::string notice = location.Notice(); !notice.empty() && g_notice_given != notice) {
      g_notice_given = notice;
      platform::ShowWarning(caption, notice);
    }
    if (!location.Found()) {
      SetLastError(text);
      return;
    }
    std::optional<platform::LogFileLockHold> file_hold;
    if (g_file_lock.Open(location.LockPath())) {
      if (!g_file_lock.LockUntil(deadline)) {
        platform::ShowWarning(caption, "Unable to write the Error log file (Mutex error)");
        return;
      }
      file_hold.emplace(g_file_lock);
    } else {
      // Without a lock file (a directory this user cannot write) the failure is still
      // recorded: the threads of this process stay serialised, and each entry is one
      // append.
      platform::ShowWarning(caption, "Unable to Create Mutex for Log File writing");
    }
    SetLastError(text);
    std::string entry = platform::LocalShortDate() + "\t";
    entry += platform::LocalLongTime() + "\t";
    entry += AddressField(address);
    entry += text + "\r\n\r\n";
    const std::string failure = AppendEntry(location.LogPath(), entry);
    file_hold.reset();
    if (!failure.empty()) platform::ShowWarning(caption, failure);
  } catch (...) {
    // Out of memory while building texts: the caller's own failure result stands.
  }
}

std::string LastErrorText() {
  platform::MutexLock lock(*g_text_mutex);
  return g_last_error;
}

void SetLastErrorText(const std::string& text) {
  try {
    SetLastError(text);
  } catch (...) {
    // As WriteErrorLog: never throws.
  }
}
