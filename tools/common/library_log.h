// What the library tells a host program about its failures: its last-error text and its
// error log, "Error_Brivex_DLLInterface.log" where the library puts it (log_location.h):
// two header lines, then one entry per failure, every line followed by an empty one.
// Shared by the command-line tool and the gateway; public C interface only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Globalfunctions/log_location.h"

namespace brivex_host {

struct LogEntry {
  std::string date, time;
  std::string address;  // empty when the entry names no module
  std::string message;  // the description, without the reporting routine
  std::string routine;  // the name in parentheses at the end, if any
};

// The entries of a whole log file, oldest first; the header lines are skipped.
std::vector<LogEntry> ParseLogEntries(std::string_view content);
// Where the library loaded from `library_path` writes its log, by the library's own rule;
// nothing is created.
LogLocation LibraryLogLocation(std::string_view library_path);

// Some failures leave two entries: the inner routine's reason, then the export's summary
// ("Initial Test failed" after the opening test's entry, "ChangeIPAddress Failed" after
// the address change's). For such a `last_error`, the inner entry logged just before its
// latest occurrence, as "<message>\t(<routine>)"; empty otherwise or when not found. With
// an `address`, only entries of that module count (other connections log in between).
std::string InnerReason(const std::vector<LogEntry>& entries, std::string_view last_error,
                        std::string_view address = {});

// The library's last-error text.
std::string LibraryLastError();
// Path of the loaded library file, found with dladdr on one of its functions; empty when
// the loader cannot tell.
std::string LoadedLibraryPath();
// The entries of the log at `log_path`; *exists tells whether the file is there.
std::vector<LogEntry> ReadLibraryLog(const std::string& log_path, bool* exists);
// The inner reason (InnerReason) the loaded library's log shows for its last error.
std::string LoggedInnerReason(std::string_view last_error, std::string_view address = {});

}  // namespace brivex_host
