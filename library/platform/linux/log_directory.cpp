#include "platform/log_directory.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

const char kPathSeparator = '/';

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = ::getenv(name);
  // An empty variable counts as unset, so callers may read the first character of a returned
  // value.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool DirectoryWritable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

bool FileWritable(const std::string& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

// Uses lstat, so a symbolic link counts as existing even if its target is missing.
bool PathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool InstalledDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  std::string real = resolved;
  // Compared after links are resolved. The slash in the prefix keeps a sibling such as "/usrdata"
  // out.
  return real == "/usr" || real.starts_with("/usr/");
}

std::optional<std::string> SystemLogDirectory() {
  if (::geteuid() != 0) return std::nullopt;
  return std::string("/var/log/brivex");
}

namespace {

std::optional<std::string> HomeDirectory() {
  if (auto home = EnvironmentValue("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> UserStateDirectory() {
  // The XDG rules ignore a relative value.
  std::optional<std::string> state = EnvironmentValue("XDG_STATE_HOME");
  if (state && state->front() == '/') return state;
  std::optional<std::string> home = HomeDirectory();
  if (!home) return std::nullopt;
  // A home of "/" (a service user's) gives /.local/state, not //.local/state.
  while (!home->empty() && home->back() == '/') home->pop_back();
  return *home + "/.local/state";
}

// The search starts at index 1 to skip a leading slash: "/a/b" creates "/a", then "/a/b", each
// open to its owner only.
bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Each prefix ending before a separator, then the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  struct stat info {};
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace platform
