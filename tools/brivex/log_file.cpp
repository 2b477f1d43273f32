/*
 * Turns the library's tab-separated log into entries, works out where that log lies, and formats
 * entries and failures as text or JSON. Parsing moves string views along the content and copies
 * text only when it fills a LogEntry. InnerReason searches those entries for the cause behind a
 * last error, and FailureJson splits a joined failure text at kLoggedJustBefore again.
 */
#include "log_file.h"

#include "Globalfunctions/log_location.h"

namespace brivex_cli {
namespace {

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Splits at the first tab; the tab itself is dropped.
std::string_view Field(std::string_view* rest) {
  // Without a tab the whole rest is the field and the rest becomes empty, so columns missing from
  // a short line come out as empty strings.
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
    // Header lines are skipped only up to the "Date" line; after it, a line with the same
    // beginning is kept as an entry.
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
    // "Open failed\tcode 5\t(Connect)" gives the message "Open failed\tcode 5" and the routine
    // "Connect". Testing for the closing parenthesis first also ensures that a character follows
    // the tab.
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

std::string LibraryLogPath(std::string_view library_path) {
  size_t slash = library_path.rfind('/');
  std::string directory =
      slash == std::string_view::npos ? "." : std::string(library_path.substr(0, slash));
  // A library directly under the root, such as "/lib.so", leaves nothing before its slash.
  if (directory.empty()) directory = "/";
  std::optional<LogLocation> location = ChooseLogLocation(directory, false);
  return location ? location->LogPath() : directory + "/" + kLogFileName;
}

std::string InnerReason(const std::vector<LogEntry>& entries, std::string_view last_error) {
  struct Pair {
    std::string_view outer_prefix, inner_routine;
  };
  // The prefixes include the tab, so the description must match in full.
  constexpr Pair kPairs[] = {{"Initial Test failed\t", "MakeInitialTYPETest"},
                             {"ChangeIPAddress Failed\t", "ChangeIPAddress"}};
  const Pair* pair = nullptr;
  for (const Pair& p : kPairs)
    if (last_error.starts_with(p.outer_prefix)) pair = &p;
  if (pair == nullptr) return {};
  auto text = [](const LogEntry& e) {
    return e.routine.empty() ? e.message : e.message + "\t(" + e.routine + ")";
  };
  // Goes from the newest entry back. A match at index 10 has entries 9, 8 and 7 checked for the
  // inner routine; if none fits, the result is empty and older matches are not tried.
  for (size_t i = entries.size(); i-- > 0;) {
    if (text(entries[i]) != last_error) continue;
    // Other processes may have logged in between: look a few entries back.
    for (size_t j = i; j-- > 0 && i - j <= 3;)
      if (entries[j].routine == pair->inner_routine) return text(entries[j]);
    return {};
  }
  return {};
}

Json LogEntryJson(const LogEntry& e) {
  return Json::MakeObject()
      .Set("date", e.date)
      .Set("time", e.time)
      .Set("address", e.address.empty() ? Json() : Json(e.address))
      .Set("message", e.message)
      .Set("routine", e.routine);
}

Json FailureJson(std::string_view failure) {
  // Without the separator the whole text is the error and the reason is null.
  const size_t split = failure.find(kLoggedJustBefore);
  if (split == std::string_view::npos)
    return Json::MakeObject().Set("error", std::string(failure)).Set("reason", Json());
  return Json::MakeObject()
      .Set("error", std::string(failure.substr(0, split)))
      .Set("reason", std::string(failure.substr(split + kLoggedJustBefore.size())));
}

std::string LogEntryText(const LogEntry& e) {
  std::string text =
      e.date + " " + e.time + "  " + (e.address.empty() ? "-" : e.address) + "  " + e.message;
  if (!e.routine.empty()) text += " (" + e.routine + ")";
  return text;
}

}  // namespace brivex_cli
