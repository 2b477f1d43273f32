// Where the log goes for a user who cannot write where it would go first: the library
// (writing) and `brivex log` (reading) run as that user name the same file, and what the
// reader says is true. A root test runs the tool as nobody, who cannot write the build
// tree; another user runs it as themself, and a directory of mode 0555 is unwritable for
// both.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "run_tool.h"
#include "support/sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using brivex::test::Describe;
using brivex::test::RunTool;
using brivex::test::ToolRun;

constexpr int kNobody = 65534;
constexpr char kLogFile[] = "Error_Brivex_DLLInterface.log";

// The "path" of `brivex log --json`: empty for null (no place can be written).
std::string JsonPath(const std::string& out) {
  const std::string key = "\"path\":";
  const size_t at = out.find(key);
  if (at == std::string::npos || out.compare(at + key.size(), 4, "null") == 0) return {};
  const size_t begin = at + key.size() + 1;
  return out.substr(begin, out.find('"', begin) - begin);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brivex-log-place-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    user_ = ::geteuid() == 0 ? kNobody : -1;
    const uid_t owner = user_ >= 0 ? static_cast<uid_t>(user_) : ::geteuid();
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(dir_ / "home");
    ASSERT_EQ(::chown((dir_ / "home").c_str(), owner, static_cast<gid_t>(-1)), 0);
    fs::create_directory(dir_ / "read-only");
    fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    for (const char* name : {"BRIVEX_LOG_DIR", "XDG_STATE_HOME"}) ::unsetenv(name);
    if (const char* home = ::getenv("HOME")) home_ = home;
  }
  void TearDown() override {
    for (const char* name : {"BRIVEX_LOG_DIR", "XDG_STATE_HOME"}) ::unsetenv(name);
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    fs::remove_all(dir_);
  }
  ToolRun Run(const std::vector<std::string>& args) {
    return RunTool(args, "", std::chrono::milliseconds(30000), user_);
  }

  fs::path dir_;
  int user_ = -1;
  std::optional<std::string> home_;
};

TEST_F(LogPlace, TheReaderNamesTheFileTheWriterWroteOrTruthfullyThatThereIsNone) {
  struct Case {
    const char* what;
    std::optional<fs::path> variable;  // BRIVEX_LOG_DIR
    fs::path home;
  };
  const Case cases[] = {
      {"named directory cannot be written", dir_ / "read-only", dir_ / "home"},
      {"named directory cannot be made", dir_ / "read-only" / "logs", dir_ / "home"},
      {"home is /", std::nullopt, fs::path("/")},
      {"named directory cannot be made, home is /", dir_ / "read-only" / "logs", fs::path("/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.variable)
      ::setenv("BRIVEX_LOG_DIR", c.variable->c_str(), 1);
    else
      ::unsetenv("BRIVEX_LOG_DIR");
    ::setenv("HOME", c.home.c_str(), 1);
    const std::string address = brivex::test::RandomLoopbackAddress();
    ToolRun failed = Run({"info", address});
    ASSERT_EQ(failed.status, 1) << Describe(failed);
    ToolRun log = Run({"log", "--json"});
    ASSERT_EQ(log.status, 0) << Describe(log);
    ToolRun text = Run({"log"});
    ASSERT_EQ(text.status, 0) << Describe(text);
    for (const ToolRun* run : {&failed, &log, &text}) {
      EXPECT_EQ(run->out.find("//"), std::string::npos) << Describe(*run);
      EXPECT_EQ(run->err.find("//"), std::string::npos) << Describe(*run);
    }
    EXPECT_FALSE(fs::exists(dir_ / "read-only" / kLogFile));
    EXPECT_FALSE(fs::exists(dir_ / "read-only" / "logs"));

    const std::string path = JsonPath(log.out);
    if (!path.empty()) {
      // The file is there, with this failure in it, and the reader says so.
      EXPECT_NE(log.out.find("\"exists\":true"), std::string::npos) << log.out;
      EXPECT_NE(ReadFile(path).find(address), std::string::npos) << path;
      EXPECT_EQ(text.out.rfind(path + "\n", 0), 0u) << text.out;
      // The named directory was passed over: said once, with the file's path.
      if (c.variable) {
        const std::string said = "warning: " + c.variable->string();
        EXPECT_NE(failed.err.find(said), std::string::npos) << failed.err;
        EXPECT_EQ(failed.err.find(said), failed.err.rfind(said)) << failed.err;
        EXPECT_NE(failed.err.find(" cannot be written: the Error log file is " + path + "\n"),
                  std::string::npos)
            << failed.err;
      }
    } else {
      // Nowhere to write: the writer said so once, in the words the reader prints.
      const std::string notice = text.out.substr(0, text.out.find('\n'));
      EXPECT_EQ(notice.rfind("no Error log file can be written (tried ", 0), 0u) << text.out;
      EXPECT_NE(notice.find("/.local/state/brivex (the user's state directory)"), std::string::npos)
          << notice;
      EXPECT_EQ(failed.err.find("warning: " + notice + "\n"),
                failed.err.rfind("warning: " + notice + "\n"))
          << failed.err;
      EXPECT_NE(failed.err.find("warning: " + notice + "\n"), std::string::npos) << failed.err;
      EXPECT_EQ(failed.err.find("Unable to"), std::string::npos) << failed.err;
      EXPECT_NE(log.out.find("\"exists\":false"), std::string::npos) << log.out;
    }
    // As nobody, with the build tree unwritable, each case's place is known.
    if (user_ == kNobody) {
      const bool home_usable = c.home != fs::path("/");
      EXPECT_EQ(path, home_usable ? (c.home / ".local" / "state" / "brivex" / kLogFile).string()
                                  : std::string())
          << Describe(log);
    }
  }
}

}  // namespace
