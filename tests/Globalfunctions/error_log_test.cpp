// The failure sink: last error text and the log file's exact format, its re-creation,
// the cross-process lock and concurrent writers.
#include "Globalfunctions/error_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Globalfunctions/log_location.h"
#include "platform/log_lock.h"
#include "platform/module_path.h"

namespace fs = std::filesystem;

namespace {

constexpr char kHeader1[] = "Error Log File for the \"Brivex_DLLInterface.dll\"\t\t";
constexpr char kHeader2[] = "Date\t\tHour\t\tIP Address\tError description\r\n\r\n";

// The user's time settings come from the environment; set them before the first entry
// is formatted. LC_ALL would override LC_TIME.
const bool kTimeLocaleSet = [] {
  ::unsetenv("LC_ALL");
  return ::setenv("LC_TIME", "C.UTF-8", 1) == 0;
}();

// The warning line that stands for the message box; it names the library's file.
std::string Warning(const std::string& text,
                    const std::string& library = "libBrivex_DLLInterface.so") {
  return library + ": warning: " + text + "\n";
}

// A child process that takes the log lock by `take` and holds it until this object goes.
class LockHoldingChild {
 public:
  template <typename Take>
  explicit LockHoldingChild(Take take) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = take() ? 'y' : 'n';
      (void)!::write(ready_[1], &byte, 1);
      (void)!::read(release_[0], &byte, 1);  // hold until the parent is done
      ::_exit(0);
    }
    char byte = 0;
    holds_ = pid_ > 0 && ::read(ready_[0], &byte, 1) == 1 && byte == 'y';
  }
  ~LockHoldingChild() {
    if (pid_ > 0) {
      (void)!::write(release_[1], "x", 1);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LockHoldingChild(const LockHoldingChild&) = delete;
  LockHoldingChild& operator=(const LockHoldingChild&) = delete;

  bool Holds() const { return holds_; }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holds_ = false;
};

// Each test logs into a directory of its own, as if the library file lay there.
class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brivex-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string library = (dir_ / "libBrivex_DLLInterface.so").string();
    platform::SetModulePathLookupForTesting([library] { return library; });
    // A fallback, if any, lands inside the test's directory, never in the user's.
    ::unsetenv("BRIVEX_LOG_DIR");
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    if (const char* home = ::getenv("HOME")) home_ = home;
  }
  void TearDown() override {
    platform::SetModulePathLookupForTesting({});
    ::unsetenv("BRIVEX_LOG_DIR");
    ::unsetenv("XDG_STATE_HOME");
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    std::error_code ignored;
    fs::permissions(dir_ / "read-only", fs::perms::owner_all, ignored);
    fs::remove_all(dir_);
  }
  void LibraryIn(const fs::path& directory) {
    std::string library = (directory / "libBrivex_DLLInterface.so").string();
    platform::SetModulePathLookupForTesting([library] { return library; });
  }
  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path LogPath() const { return dir_ / "Error_Brivex_DLLInterface.log"; }
  fs::path LockPath() const { return dir_ / "LOG_FILE_BRIVEX_DLL.lock"; }
  std::string ReadLog() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The bytes after the header lines.
  std::string Entries() const {
    std::string log = ReadLog();
    size_t pos = log.find(kHeader2);
    return pos == std::string::npos ? std::string() : log.substr(pos + std::strlen(kHeader2));
  }

  fs::path dir_;
  std::optional<std::string> home_;
};

// date TAB time TAB: neither contains a tab or a line end.
const std::string kStamp = "[^\t\r\n]+\t[^\t\r\n]+\t";

TEST_F(ErrorLogTest, NewFileHasBothHeaderLinesThenExactEntries) {
  WriteErrorLog("First failure\t(Test_One)", "0");
  WriteErrorLog("Second failure\t(Test_Two)", "0.0.0.0");
  WriteErrorLog("Third failure\t(Test_Three)", "192.168.100.200");
  WriteErrorLog("Fourth failure\t(Test_Four)", "");

  std::string log = ReadLog();
  ASSERT_EQ(log.rfind(kHeader1, 0), 0u) << log;
  size_t line1_end = log.find("\r\n\r\n");
  ASSERT_NE(line1_end, std::string::npos);
  EXPECT_EQ(log.find("\r\n", std::strlen(kHeader1)), line1_end) << "notice is one line";
  EXPECT_EQ(log.substr(line1_end + 4, std::strlen(kHeader2)), kHeader2);

  const std::regex entries(
      kStamp + "None           \tFirst failure\t\\(Test_One\\)\r\n\r\n" + kStamp +
      "0\\.0\\.0\\.0        \tSecond failure\t\\(Test_Two\\)\r\n\r\n" + kStamp +
      "192\\.168\\.100\\.200\tThird failure\t\\(Test_Three\\)\r\n\r\n" + kStamp +
      "               \tFourth failure\t\\(Test_Four\\)\r\n\r\n");
  EXPECT_TRUE(std::regex_match(Entries(), entries)) << Entries();
  EXPECT_EQ(LastErrorText(), "Fourth failure\t(Test_Four)");
}

TEST_F(ErrorLogTest, DeletedFileIsCreatedAgainWithItsHeader) {
  WriteErrorLog("Before\t(Test)", "0");
  fs::remove(LogPath());
  WriteErrorLog("After\t(Test)", "10.0.0.1");
  std::string log = ReadLog();
  EXPECT_EQ(log.rfind(kHeader1, 0), 0u);
  EXPECT_EQ(log.find("Before"), std::string::npos);
  EXPECT_TRUE(std::regex_match(Entries(), std::regex(kStamp + "10\\.0\\.0\\.1       \tAfter\t"
                                                              "\\(Test\\)\r\n\r\n")))
      << Entries();
}

TEST_F(ErrorLogTest, FailedPathLookupStillChangesTheLastError) {
  platform::SetModulePathLookupForTesting([] { return std::nullopt; });
  testing::internal::CaptureStderr();
  WriteErrorLog("Lost entry\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Warning("Unable to get entire module path of the DLL"));
  EXPECT_EQ(LastErrorText(), "Lost entry\t(Test)");
  // The library's directory is unknown; the next place takes the entry.
  EXPECT_FALSE(fs::exists(LogPath()));
  EXPECT_NE(
      ReadFile(dir_ / "state" / "brivex" / "Error_Brivex_DLLInterface.log").find("Lost entry"),
      std::string::npos);

  // A path of 500 characters or more counts as a failed lookup too.
  std::string long_path = "/" + std::string(520, 'x') + "/libBrivex_DLLInterface.so";
  platform::SetModulePathLookupForTesting([long_path] { return long_path; });
  testing::internal::CaptureStderr();
  WriteErrorLog("Too long\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Warning("Unable to get entire module path of the DLL"));
  EXPECT_EQ(LastErrorText(), "Too long\t(Test)");
}

// A directory the user cannot write (an installed library) gives no lock file; the
// failure is still recorded, and the log written when it can be.
TEST_F(ErrorLogTest, WithoutALockFileTheFailureIsStillRecorded) {
  fs::create_directory(LockPath());  // cannot be opened as the lock file
  testing::internal::CaptureStderr();
  WriteErrorLog("Unlocked\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Warning("Unable to Create Mutex for Log File writing"));
  EXPECT_EQ(LastErrorText(), "Unlocked\t(Test)");
  EXPECT_TRUE(std::regex_match(Entries(), std::regex(kStamp + "None           \tUnlocked\t"
                                                              "\\(Test\\)\r\n\r\n")))
      << Entries();
}

// Beside the library when its directory can be written; otherwise in the user's state
// directory, with one warning per process that says where; BRIVEX_LOG_DIR overrides both.
TEST_F(ErrorLogTest, LogGoesBesideTheLibraryElseToTheStateDirectoryOrWhereTheVariableSays) {
  testing::internal::CaptureStderr();
  WriteErrorLog("Beside\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(ReadLog().find("Beside\t(Test)"), std::string::npos);
  EXPECT_TRUE(fs::exists(LockPath()));
  EXPECT_FALSE(fs::exists(dir_ / "state"));

  // Library directories this process cannot write. Root writes any existing directory,
  // so the read-only one only counts for other users.
  fs::create_directory(dir_ / "read-only");
  fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  std::ofstream(dir_ / "a-file");
  const bool can_write_read_only = ::access((dir_ / "read-only").c_str(), W_OK) == 0;
  struct Case {
    const char* what;
    fs::path library_directory;
    bool xdg;  // XDG_STATE_HOME set, else the home directory's .local/state
  };
  const Case cases[] = {
      {"missing directory", dir_ / "gone", true},
      {"a file, not a directory", dir_ / "a-file", false},
      {"read-only directory", dir_ / "read-only", true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.library_directory == dir_ / "read-only" && can_write_read_only) continue;
    fs::path base = dir_ / ("user" + std::to_string(++k));
    fs::path fallback;
    if (c.xdg) {
      ::setenv("XDG_STATE_HOME", base.c_str(), 1);
      fallback = base / "brivex";
    } else {
      ::unsetenv("XDG_STATE_HOME");
      ::setenv("HOME", base.c_str(), 1);
      fallback = base / ".local" / "state" / "brivex";
    }
    LibraryIn(c.library_directory);
    testing::internal::CaptureStderr();
    WriteErrorLog("Moved one\t(Test)", "0");
    WriteErrorLog("Moved two\t(Test)", "10.0.0.2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              Warning(c.library_directory.string() + " cannot be written: the Error log file is " +
                      (fallback / "Error_Brivex_DLLInterface.log").string()))
        << "one warning per process, not per failure";
    std::string log = ReadFile(fallback / "Error_Brivex_DLLInterface.log");
    EXPECT_EQ(log.rfind(kHeader1, 0), 0u);
    EXPECT_TRUE(std::regex_search(log, std::regex(kStamp +
                                                  "None           \tMoved one\t\\(Test\\)"
                                                  "\r\n\r\n" +
                                                  kStamp + "10\\.0\\.0\\.2       \tMoved two")))
        << log;
    EXPECT_TRUE(fs::exists(fallback / "LOG_FILE_BRIVEX_DLL.lock"));
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(LastErrorText(), "Moved two\t(Test)");
  }

  // The variable names the directory, made when missing, even where the library's own
  // could be written. No warning: the user chose it.
  LibraryIn(dir_);
  fs::path chosen = dir_ / "chosen" / "logs";
  ::setenv("BRIVEX_LOG_DIR", chosen.c_str(), 1);
  testing::internal::CaptureStderr();
  WriteErrorLog("Chosen\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(ReadFile(chosen / "Error_Brivex_DLLInterface.log").find("Chosen\t(Test)"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(chosen / "LOG_FILE_BRIVEX_DLL.lock"));
  EXPECT_EQ(ReadLog().find("Chosen"), std::string::npos);

  // A variable naming a place that cannot be a directory passes the log on to the next
  // place that can be written: here the library's own.
  ::setenv("BRIVEX_LOG_DIR", (dir_ / "a-file" / "logs").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir_ / "last").c_str(), 1);
  testing::internal::CaptureStderr();
  WriteErrorLog("Unplaceable\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Warning((dir_ / "a-file" / "logs").string() +
                    " cannot be written: the Error log file is " + LogPath().string()));
  EXPECT_NE(ReadLog().find("Unplaceable\t(Test)"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "last"));
}

// An installed library keeps no log beside itself, even for root who could write there:
// root's goes to /var/log/brivex, another user's to the state directory. The directory
// counts as installed by where it really lies (/lib links to /usr/lib on merged systems).
// Only where a reader looks is checked here: a writer would make /var/log/brivex on this
// machine (the packages' install test runs the installed library as root and as nobody).
TEST_F(ErrorLogTest, InstalledLibraryLogsAsRootInVarLogAndOtherwiseInTheStateDirectory) {
  const std::string expected =
      ::geteuid() == 0 ? "/var/log/brivex" : (dir_ / "state" / "brivex").string();
  fs::create_directory_symlink("/usr/share", dir_ / "linked");
  for (const fs::path& installed : {fs::path("/usr/lib"), fs::path("/usr"), dir_ / "linked"}) {
    SCOPED_TRACE(installed.string());
    const LogLocation location = ChooseLogLocation(installed.string(), false);
    EXPECT_EQ(location.directory, expected);
    // Never a candidate, so never passed over: the documented place needs no warning.
    EXPECT_TRUE(location.passed_over.empty());
    EXPECT_EQ(location.Notice(), "");
  }
  // Look-alikes outside /usr, and a directory the user names, stay where they are.
  fs::create_directories(dir_ / "usr" / "lib");
  for (const fs::path& other : {dir_ / "usr" / "lib", dir_})
    EXPECT_EQ(ChooseLogLocation(other.string(), false).directory, other.string()) << other;
  ::setenv("BRIVEX_LOG_DIR", "/usr/lib", 1);
  EXPECT_EQ(ChooseLogLocation(std::string("/usr/lib"), false).directory,
            ::access("/usr/lib", W_OK) == 0 ? "/usr/lib" : expected);
}

// A user without a usable home and a library directory that cannot be written: no place
// is left. The last error still changes; one warning, once, says so and names the places
// tried, in the words a reader asking where the log is gets too; the warnings name the
// library by the file the loader found.
TEST_F(ErrorLogTest, WithoutAnyWritablePlaceOneWarningNamesThePlacesTried) {
  std::ofstream(dir_ / "a-file");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", (dir_ / "a-file").c_str(), 1);
  const fs::path library_directory = dir_ / "gone";
  std::string library = (library_directory / "libBrivex_DLLInterface.so.2.0.0").string();
  platform::SetModulePathLookupForTesting([library] { return library; });
  const std::string state = (dir_ / "a-file" / ".local" / "state" / "brivex").string();
  const std::string notice = "no Error log file can be written (tried " +
                             library_directory.string() + " (the library's directory), " + state +
                             " (the user's state directory)); failures are kept as the last "
                             "error only";
  testing::internal::CaptureStderr();
  WriteErrorLog("Homeless\t(Test)", "0");
  WriteErrorLog("Homeless again\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Warning(notice, "libBrivex_DLLInterface.so.2.0.0"));
  EXPECT_EQ(LastErrorText(), "Homeless again\t(Test)");
  EXPECT_FALSE(fs::exists(library_directory));
  const LogLocation reader = ChooseLogLocation(library_directory.string(), false);
  EXPECT_FALSE(reader.Found());
  EXPECT_EQ(reader.Notice(), notice);
}

// Whatever the places, the file a writer appends to is the one a reader names, and a
// missing place is made only by the writer. Each case changes the environment from the
// fixture's: the library in dir_, the state directory in dir_/state.
TEST_F(ErrorLogTest, WriterAndReaderNameTheSameFile) {
  std::ofstream(dir_ / "a-file");
  struct Case {
    const char* what;
    std::optional<fs::path> variable;  // BRIVEX_LOG_DIR
    fs::path library_directory;
    fs::path expected;  // the log's directory
  };
  const Case cases[] = {
      {"the variable's directory, made", dir_ / "named" / "deep", dir_, dir_ / "named" / "deep"},
      {"the variable's directory cannot be made: beside the library", dir_ / "a-file" / "logs",
       dir_, dir_},
      {"neither: the state directory", dir_ / "a-file" / "logs", dir_ / "gone",
       dir_ / "state" / "brivex"},
      {"a library directory that is missing is not made", std::nullopt, dir_ / "gone",
       dir_ / "state" / "brivex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.variable)
      ::setenv("BRIVEX_LOG_DIR", c.variable->c_str(), 1);
    else
      ::unsetenv("BRIVEX_LOG_DIR");
    LibraryIn(c.library_directory);
    const LogLocation before = ChooseLogLocation(c.library_directory.string(), false);
    EXPECT_EQ(before.directory, c.expected.string());
    testing::internal::CaptureStderr();
    WriteErrorLog(std::string(c.what) + "\t(Test)", "0");
    testing::internal::GetCapturedStderr();
    const LogLocation after = ChooseLogLocation(c.library_directory.string(), false);
    EXPECT_EQ(after.LogPath(), before.LogPath());
    EXPECT_NE(ReadFile(after.LogPath()).find(c.what), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
  }
}

// A home of "/" (a service user's) or with trailing separators gives one separator.
TEST_F(ErrorLogTest, TheStateDirectoryIsJoinedWithOneSeparator) {
  ::unsetenv("XDG_STATE_HOME");
  for (const auto& [home, expected] :
       {std::pair<std::string, std::string>{"/", "/.local/state/brivex"},
        {"//", "/.local/state/brivex"},
        {"/home/ann/", "/home/ann/.local/state/brivex"}}) {
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(UserLogDirectory(), expected) << home;
  }
}

TEST_F(ErrorLogTest, LogThatCannotBeOpenedReleasesTheLock) {
  fs::create_directory(LogPath());  // a directory where the file should be
  testing::internal::CaptureStderr();
  WriteErrorLog("Not written\t(Test)", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Warning("Unable to open or create the Error log file " + LogPath().string() +
                    ": Is a directory"));
  EXPECT_EQ(LastErrorText(), "Not written\t(Test)");
  fs::remove(LogPath());

  auto start = std::chrono::steady_clock::now();
  WriteErrorLog("Written\t(Test)", "0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400))
      << "the lock was left held";
  EXPECT_NE(ReadLog().find("Written\t(Test)"), std::string::npos);
  EXPECT_EQ(ReadLog().find("Not written"), std::string::npos);
}

TEST_F(ErrorLogTest, LockHeldByAnotherProcessTimesOutAndKeepsTheLastError) {
  WriteErrorLog("Kept\t(Test)", "0");
  std::string lock_path = LockPath().string();
  LockHoldingChild child([&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(child.Holds());

  // A second thread calls while the first waits for the file lock: it waits for the
  // first inside this process, then for the file lock, and must still give up about
  // 500 ms after its own call began. The path lookup marks the first one's lock wait.
  std::promise<void> first_waits;
  std::atomic<bool> marked{false};
  std::string library = (dir_ / "libBrivex_DLLInterface.so").string();
  platform::SetModulePathLookupForTesting([&, library] {
    if (!marked.exchange(true)) first_waits.set_value();
    return library;
  });
  testing::internal::CaptureStderr();
  std::chrono::steady_clock::duration elapsed[2];
  auto timed_call = [](std::chrono::steady_clock::duration& out) {
    auto start = std::chrono::steady_clock::now();
    WriteErrorLog("Refused\t(Test)", "0");
    out = std::chrono::steady_clock::now() - start;
  };
  std::thread first(timed_call, std::ref(elapsed[0]));
  bool first_started =
      first_waits.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Well inside the first call's wait, so that the two waits would add up if each lock
  // had a time-out of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  timed_call(elapsed[1]);
  first.join();
  std::string warnings = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first_started);
  for (auto e : elapsed) {
    EXPECT_GE(e, std::chrono::milliseconds(500));
    EXPECT_LT(e, std::chrono::milliseconds(900)) << "waited for both locks in turn";
  }
  EXPECT_EQ(warnings, Warning("Unable to write the Error log file (Mutex error)") +
                          Warning("Unable to write the Error log file (Mutex error)"));
  EXPECT_EQ(LastErrorText(), "Kept\t(Test)");
  EXPECT_EQ(ReadLog().find("Refused"), std::string::npos);
}

// A forked child inherits the parent's lock descriptor; the two must still exclude each
// other, so the child takes the lock through a descriptor of its own.
TEST_F(ErrorLogTest, ForkedChildDoesNotShareItsParentsLock) {
  platform::LogFileLock lock;
  std::string lock_path = LockPath().string();
  ASSERT_TRUE(lock.Open(lock_path));
  LockHoldingChild child([&] {
    return lock.Open(lock_path) &&
           lock.LockUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  });
  ASSERT_TRUE(child.Holds());

  auto start = std::chrono::steady_clock::now();
  bool taken =
      lock.Open(LockPath().string()) && lock.LockUntil(start + std::chrono::milliseconds(500));
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (taken) lock.Unlock();
  EXPECT_FALSE(taken) << "parent and child shared one lock";
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// A child forked while another thread of the parent writes an entry: that thread holds
// the process's log lock at the fork (here while it waits for the lock file, which
// another process holds) and does not exist in the child, which must still log. It used
// to wait 500 ms for the dead thread and drop every entry, for good.
TEST_F(ErrorLogTest, ChildForkedWhileAnotherThreadLogsCanLog) {
  WriteErrorLog("First\t(Test)", "0");  // makes the lock file
  std::string lock_path = LockPath().string();
  auto holder = std::make_unique<LockHoldingChild>([&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(holder->Holds());
  std::promise<void> looked_up;
  std::atomic<bool> marked{false};
  std::string library = (dir_ / "libBrivex_DLLInterface.so").string();
  // Called with the process's log lock held, just before the wait for the lock file.
  platform::SetModulePathLookupForTesting([&, library] {
    if (!marked.exchange(true)) looked_up.set_value();
    return library;
  });
  std::thread writer([] { WriteErrorLog("Parent\t(Test)", "0"); });
  const bool writer_waits =
      looked_up.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its lock file wait
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Logs once the lock file is free again: only the parent's thread could stop it.
    char byte = 0;
    (void)!::read(go[0], &byte, 1);
    WriteErrorLog("Child\t(Test)", "0");
    ::_exit(LastErrorText() == "Child\t(Test)" ? 0 : 1);
  }
  writer.join();
  holder.reset();  // the lock file is free
  (void)!::write(go[1], "x", 1);
  int status = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (child > 0 && ::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(go[0]);
  ::close(go[1]);

  ASSERT_TRUE(writer_waits);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not log";
  EXPECT_NE(Entries().find("Child\t(Test)"), std::string::npos);
}

// The entry follows the user's LC_TIME (C.UTF-8 here: MM/DD/YY and HH:MM:SS), and
// formatting it leaves the process's global locale, which the host owns, alone.
TEST_F(ErrorLogTest, DateAndTimeFollowTheUserSettingsWithoutTouchingTheGlobalLocale) {
  ASSERT_TRUE(kTimeLocaleSet);
  const std::string global_before = std::setlocale(LC_ALL, nullptr);
  auto today = [] {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[16];
    return std::string(text, std::strftime(text, sizeof(text), "%m/%d/%y", &local));
  };
  const std::string date_before = today();
  WriteErrorLog("Stamped\t(Test)", "0");
  const std::string date_after = today();

  std::smatch m;
  std::string entries = Entries();
  ASSERT_TRUE(std::regex_match(entries, m,
                               std::regex("(\\d\\d/\\d\\d/\\d\\d)\t\\d\\d:\\d\\d:\\d\\d\tNone  "
                                          "         \tStamped\t\\(Test\\)\r\n\r\n")))
      << entries;
  EXPECT_TRUE(m[1] == date_before || m[1] == date_after) << m[1];
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), global_before);
}

TEST_F(ErrorLogTest, ProcessesAndThreadsWritingAtOnceLoseAndMixNothing) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kEach = 15;
  auto write_all = [](int process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([process, t] {
        for (int i = 0; i < kEach; ++i) {
          WriteErrorLog("Entry p" + std::to_string(process) + " t" + std::to_string(t) + " n" +
                            std::to_string(i) + "\t(Writer)",
                        "127.0.0." + std::to_string(process + 1));
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      write_all(p);
      ::_exit(0);
    }
    children.push_back(child);
  }
  write_all(0);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::regex entry(
      "[^\t\r\n]+\t[^\t\r\n]+\t127\\.0\\.0\\.(\\d)      \tEntry p(\\d) t(\\d) "
      "n(\\d+)\t\\(Writer\\)\r\n\r\n");
  std::string rest = Entries();
  std::set<std::string> seen;
  std::smatch m;
  while (!rest.empty() &&
         std::regex_search(rest, m, entry, std::regex_constants::match_continuous)) {
    EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1);
    EXPECT_TRUE(seen.insert(m[2].str() + "/" + m[3].str() + "/" + m[4].str()).second);
    rest = m.suffix();
  }
  EXPECT_TRUE(rest.empty()) << "malformed entry at: " << rest.substr(0, 120);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kThreads * kEach));
  EXPECT_EQ(ReadLog().find(kHeader1, 1), std::string::npos) << "header written twice";
}

}  // namespace
