/*
 * Gathers what the library says about a failure. LibraryFailure takes the last-error text, derives
 * the log's path from the loaded library's file and lets InnerReason search the parsed entries. If
 * the path, the log or a matching entry is missing, the plain last error is returned.
 */
#include "library_errors.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "Brivex_DLLInterface.h"

namespace brivex_cli {

std::string LibraryLastError() {
  char text[2048];
  // Carries the buffer's capacity in and the text's length out; a negative length is treated as an
  // empty text.
  int32_t length = sizeof(text);
  _Brivex_GetLastError(text, &length);
  if (length < 0) length = 0;
  return std::string(text, static_cast<size_t>(length));
}

std::string LibraryFailure() {
  std::string last = LibraryLastError();
  std::string library = LoadedLibraryPath();
  if (library.empty()) return last;
  bool exists = false;
  std::string inner = InnerReason(ReadLibraryLog(LibraryLogPath(library), &exists), last);
  return inner.empty() ? last : last + std::string(kLoggedJustBefore) + inner;
}

std::string LoadedLibraryPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&_Brivex_VersionDLL), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  std::string name = info.dli_fname;
  if (!name.empty() && name.front() != '/') {
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved)) name = resolved;
  }
  return name;
}

std::vector<LogEntry> ReadLibraryLog(const std::string& log_path, bool* exists) {
  std::ifstream file(log_path, std::ios::binary);
  *exists = static_cast<bool>(file);
  if (!file) return {};
  std::ostringstream content;
  content << file.rdbuf();
  return ParseLogEntries(content.str());
}

}  // namespace brivex_cli
