// What the library tells about failures: its last-error text and its log file, which
// lies where the loaded library puts it (LibraryLogPath).
#pragma once

#include <string>
#include <vector>

#include "log_file.h"

namespace brivex_cli {

// The library's last-error text.
std::string LibraryLastError();
// The last error, followed by the inner reason the log shows for it, if any.
std::string LibraryFailure();

// Path of the loaded library file, found with dladdr on one of its functions; empty when
// the loader cannot tell.
std::string LoadedLibraryPath();
// The entries of the log at `log_path`; *exists tells whether the file is there.
std::vector<LogEntry> ReadLibraryLog(const std::string& log_path, bool* exists);

}  // namespace brivex_cli
