// The error log on Windows: the file keeps CR LF as written (no text-mode translation),
// lies where the Windows rules put it, and is serialised by the named mutex that every
// process shares (log_lock_probe plays the other process).
#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "Globalfunctions/error_log.h"
#include "Globalfunctions/log_location.h"
#include "platform/log_directory.h"
#include "platform/log_lock.h"
#include "platform/module_path.h"

namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("brivex-win32-" + std::to_string(::GetCurrentProcessId()) +
                                         "-" + std::to_string(::GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs log_lock_probe.exe (beside this program) with one argument; its exit code.
int RunProbe(const char* what) {
  std::string self = platform::ModuleFilePath().value_or("");
  std::string command =
      "\"" + self.substr(0, self.rfind('\\') + 1) + "log_lock_probe.exe\" " + what;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
    return -1;
  DWORD code = 99;
  if (::WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.hProcess, &code);
  else
    ::TerminateProcess(process.hProcess, 98);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

TEST(Win32LogFile, AppendKeepsTheBytesAsGivenAndTellsWhenItMadeTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "append.log";
  for (const bool first : {true, false}) {
    platform::AppendFile file;
    ASSERT_TRUE(file.Open(path.string()));
    EXPECT_EQ(file.Created(), first);
    ASSERT_TRUE(file.Write("a\r\nb\n\r\n"));
  }
  EXPECT_EQ(ReadBytes(path), "a\r\nb\n\r\na\r\nb\n\r\n");
  platform::AppendFile missing;
  EXPECT_FALSE(missing.Open((dir.path() / "no such directory" / "x.log").string()));
  // The system's own text, not a bare number, goes into the warning.
  EXPECT_NE(platform::FileErrorText(missing.Error()).rfind("error ", 0), 0u);
}

TEST(Win32LogFile, EntriesOfWriteErrorLogEndInCrLfNotCrCrLf) {
  TempDir dir;
  ASSERT_TRUE(::SetEnvironmentVariableA(kLogDirectoryVariable, dir.path().string().c_str()));
  WriteErrorLog("first\t(Brivex_Test)", "192.168.16.101");
  WriteErrorLog("second\t(Brivex_Test)", "0");
  ::SetEnvironmentVariableA(kLogDirectoryVariable, nullptr);
  const std::string log = ReadBytes(dir.path() / kLogFileName);
  EXPECT_EQ(log.find("\r\r"), std::string::npos);
  EXPECT_NE(log.find("\t192.168.16.101 \tfirst\t(Brivex_Test)\r\n\r\n"), std::string::npos);
  EXPECT_NE(log.find("\tNone           \tsecond\t(Brivex_Test)\r\n\r\n"), std::string::npos);
  EXPECT_EQ(log.rfind("Error Log File for the \"Brivex_DLLInterface.dll\"", 0), 0u);
  EXPECT_EQ(LastErrorText(), "second\t(Brivex_Test)");
}

TEST(Win32LogFile, PathsAreWrittenWithBackslashes) {
  EXPECT_EQ(platform::kPathSeparator, '\\');
  LogLocation location{"C:\\Logs", {}};
  EXPECT_EQ(location.LogPath(), "C:\\Logs\\Error_Brivex_DLLInterface.log");
  ASSERT_TRUE(::SetEnvironmentVariableA("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local\\"));
  EXPECT_EQ(UserLogDirectory(), "C:\\Users\\u\\AppData\\Local\\brivex");
  // The code of the library is linked into this program, so the program is its module.
  char program[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
  EXPECT_EQ(platform::ModuleFilePath(), std::string(program));
}

TEST(Win32LogLock, IsTheNamedMutexThatOtherProcessesWaitFor) {
  platform::LogFileLock lock;
  ASSERT_TRUE(lock.Open("ignored on Windows"));
  HANDLE named = ::OpenMutexA(SYNCHRONIZE, FALSE, "LOG_FILE_BRIVEX_DLL");
  ASSERT_NE(named, nullptr);
  ::CloseHandle(named);

  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  ASSERT_TRUE(lock.LockUntil(soon()));
  EXPECT_EQ(RunProbe("try"), 1) << "another process took the lock this one holds";
  lock.Unlock();
  EXPECT_EQ(RunProbe("try"), 0);
  // A holder that ends without letting go does not keep the lock.
  EXPECT_EQ(RunProbe("take-and-exit"), 0);
  EXPECT_TRUE(lock.LockUntil(soon()));
  lock.Unlock();
}

}  // namespace
