// What the library tells about failures, in the forms the tool prints: its last-error text
// and the entries of its log (library_log.h), and a failed open in plain words
// (open_failure.h).
#pragma once

#include <string>

#include "library_log.h"
#include "open_failure.h"

namespace brivex_cli {

using brivex_host::LibraryLastError;
using brivex_host::LoadedLibraryPath;
using brivex_host::ReadLibraryLog;

// The last error, followed by the inner reason the log shows for it, if any.
std::string LibraryFailure();
// A failure in plain words, followed by the library's text and the inner reason, joined as
// FailureJson (log_file.h) takes them apart.
std::string FailureText(const brivex_host::PlainFailure& failure);
// The open of `address` that just failed, as FailureText.
std::string OpenFailure(const std::string& address);

}  // namespace brivex_cli
