// Reading the library's error log: "Error_Brivex_DLLInterface.log" where the library
// puts it (beside itself, or where BRIVEX_LOG_DIR or the user's state directory says),
// two header lines, then one entry per failure, every line followed by an empty one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace brivex_cli {

struct LogEntry {
  std::string date, time;
  std::string address;  // empty when the entry names no module
  std::string message;  // the description, without the reporting routine
  std::string routine;  // the name in parentheses at the end, if any
};

// The entries of a whole log file, oldest first; the header lines are skipped.
std::vector<LogEntry> ParseLogEntries(std::string_view content);
// The path of the log that the library loaded from `library_path` writes, by the
// library's own rule; nothing is created.
std::string LibraryLogPath(std::string_view library_path);

// Some failures leave two entries: the inner routine's reason, then the export's summary
// ("Initial Test failed" after the opening test's entry, "ChangeIPAddress Failed" after
// the address change's). For such a `last_error`, the inner entry logged just before its
// latest occurrence, as "<message>\t(<routine>)"; empty otherwise or when not found.
std::string InnerReason(const std::vector<LogEntry>& entries, std::string_view last_error);
// Joins a failure's last error and its inner reason in the text the tool prints.
inline constexpr std::string_view kLoggedJustBefore = "\n  logged just before: ";
// A failure as --json prints it: {"error": the text, "reason": the inner reason logged
// just before it, or null}.
Json FailureJson(std::string_view failure);

Json LogEntryJson(const LogEntry& entry);
std::string LogEntryText(const LogEntry& entry);

}  // namespace brivex_cli
