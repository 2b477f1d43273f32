/*
 * Reads the library's error log and looks for the entry that explains its last error.
 * LoggedInnerReason runs the whole chain: LoadedLibraryPath finds the library file,
 * LibraryLogLocation derives the log's place from it, ParseLogEntries splits the end of the log
 * into entries, and InnerReason searches them from the newest back. ReadLibraryLog sends a whole
 * file through the same parser. A log that cannot be opened, or a search without a match, gives an
 * empty result.
 */
#include "library_log.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "Brivex_DLLInterface.h"

namespace brivex_host {
namespace {

// One module's address however it was written: "192.168.001.010" is the log's
// "192.168.1.10".
bool SameAddress(std::string_view a, std::string_view b) {
  // Each part must be a whole decimal number: "1.2.3", "1.2.x.4" and "1.2.3.4.5" all fail, the
  // last because its fourth part is "4.5".
  auto parts = [](std::string_view text, std::array<int, 4>* out) {
    for (size_t k = 0; k < 4; ++k) {
      const size_t dot = k < 3 ? text.find('.') : text.size();
      if (dot == std::string_view::npos) return false;
      const std::string_view part = text.substr(0, dot);
      const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), (*out)[k]);
      if (error != std::errc() || end != part.data() + part.size() || part.empty()) return false;
      text.remove_prefix(k < 3 ? dot + 1 : dot);
    }
    return text.empty();
  };
  std::array<int, 4> x{}, y{};
  // If either text is not four numbers, the raw texts are compared.
  return parts(a, &x) && parts(b, &y) ? x == y : a == b;
}

// Tabs stay, since they separate the fields.
std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Splits at the first tab; the tab itself is dropped.
std::string_view Field(std::string_view* rest) {
  // Without a tab the whole rest is the field and *rest becomes empty, so further calls give empty
  // fields.
  size_t tab = rest->find('\t');
  std::string_view field = rest->substr(0, tab);
  *rest = tab == std::string_view::npos ? std::string_view() : rest->substr(tab + 1);
  return field;
}

}  // namespace

std::vector<LogEntry> ParseLogEntries(std::string_view content) {
  std::vector<LogEntry> entries;
  bool header_seen = false;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = TrimRight(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.empty()) continue;
    // Header lines are skipped only up to the "Date" line. Parsing does not wait for them, because
    // the tail of a long log has none.
    if (!header_seen && (line.starts_with("Error Log File for") || line.starts_with("Date\t"))) {
      header_seen = line.starts_with("Date\t");
      continue;
    }
    LogEntry entry;
    std::string_view rest = line;
    entry.date = Field(&rest);
    entry.time = Field(&rest);
    std::string_view address = TrimRight(Field(&rest));
    if (address != "None") entry.address = address;
    // The rest is "<description>\t(<routine>)"; a description may itself hold tabs.
    size_t tab = rest.rfind('\t');
    // For "A\tB\t(R)" the last tab is at 3 and the size is 7: the message is "A\tB" and the
    // routine is the 7 - 3 - 3 = 1 character from 5, "R". The closing parenthesis ensures that a
    // character follows the tab.
    if (tab != std::string_view::npos && rest.ends_with(')') && rest[tab + 1] == '(') {
      entry.message = rest.substr(0, tab);
      entry.routine = rest.substr(tab + 2, rest.size() - tab - 3);
    } else {
      entry.message = rest;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

LogLocation LibraryLogLocation(std::string_view library_path) {
  size_t slash = library_path.rfind('/');
  std::string directory =
      slash == std::string_view::npos ? "." : std::string(library_path.substr(0, slash));
  // A library directly under the root, such as "/x.so", leaves an empty directory part.
  if (directory.empty()) directory = "/";
  return ChooseLogLocation(directory, false);
}

std::string InnerReason(const std::vector<LogEntry>& entries, std::string_view last_error,
                        std::string_view address) {
  struct Pair {
    std::string_view outer_prefix, inner_routine;
  };
  constexpr Pair kPairs[] = {{"Initial Test failed\t", "MakeInitialTYPETest"},
                             {"ChangeIPAddress Failed\t", "ChangeIPAddress"}};
  const Pair* pair = nullptr;
  for (const Pair& p : kPairs)
    if (last_error.starts_with(p.outer_prefix)) pair = &p;
  if (pair == nullptr) return {};
  // Rebuilds an entry in the form of the last-error text, so that the two can be compared.
  auto text = [](const LogEntry& e) {
    return e.routine.empty() ? e.message : e.message + "\t(" + e.routine + ")";
  };
  const auto of_module = [&](const LogEntry& e) {
    return address.empty() || SameAddress(e.address, address);
  };
  // Counts down from the newest entry; the test before the decrement also copes with an empty
  // list.
  for (size_t i = entries.size(); i-- > 0;) {
    if (text(entries[i]) != last_error || !of_module(entries[i])) continue;
    // Other processes may have logged in between: look a few of this module's entries back
    // (those of other modules do not count against them).
    int looked = 0;
    for (size_t j = i; j-- > 0 && looked < 3;) {
      if (!of_module(entries[j])) continue;
      ++looked;
      if (entries[j].routine == pair->inner_routine) return text(entries[j]);
    }
    // Only the latest occurrence is examined; an older one would belong to an earlier failure.
    return {};
  }
  return {};
}

std::string LibraryLastError() {
  char text[2048];
  int32_t length = sizeof(text);
  _Brivex_GetLastError(text, &length);
  // A negative length would become a huge size in the cast below.
  if (length < 0) length = 0;
  return std::string(text, static_cast<size_t>(length));
}

std::string LoadedLibraryPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&_Brivex_VersionDLL), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  std::string name = info.dli_fname;
  // The loader may give a relative name; it is resolved against the current directory and kept as
  // it is if that fails.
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

std::string LoggedInnerReason(std::string_view last_error, std::string_view address) {
  const std::string library = LoadedLibraryPath();
  if (library.empty()) return {};
  const LogLocation location = LibraryLogLocation(library);
  if (!location.Found()) return {};
  // The entries wanted were logged just now: the end of a log that may have grown for
  // months is enough.
  constexpr std::streamoff kTailBytes = 64 * 1024;
  // Opened at the end, so that tellg gives the size.
  std::ifstream file(location.LogPath(), std::ios::binary | std::ios::ate);
  if (!file) return {};
  const std::streamoff size = file.tellg();
  file.seekg(size > kTailBytes ? size - kTailBytes : 0);
  std::ostringstream content;
  content << file.rdbuf();
  std::string tail = content.str();
  // If the tail holds no newline, npos + 1 wraps to 0 and nothing is erased.
  if (size > kTailBytes) tail.erase(0, tail.find('\n') + 1);  // a cut first line
  return InnerReason(ParseLogEntries(tail), last_error, address);
}

}  // namespace brivex_host
