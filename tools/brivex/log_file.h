// The tool's forms of the library's log entries and failures (the log itself is read by
// library_log.h, shared with the gateway).
#pragma once

#include <string>
#include <string_view>

#include "library_log.h"
#include "output.h"

namespace brivex_cli {

using brivex_host::InnerReason;
using brivex_host::LibraryLogLocation;
using brivex_host::LogEntry;
using brivex_host::ParseLogEntries;

// Join a failure's plain words, the library's own text and the inner reason logged just
// before it, in the text the tool prints.
inline constexpr std::string_view kLibrarySaid = "\n  library: ";
inline constexpr std::string_view kLoggedJustBefore = "\n  logged just before: ";
// A failure as --json prints it: {"error": the plain words, "detail": the library's own
// text or null, "reason": the inner reason logged just before it, or null}. A bare library
// text ("what\t(routine)") is split into its words and its detail.
Json FailureJson(std::string_view failure);

Json LogEntryJson(const LogEntry& entry);
std::string LogEntryText(const LogEntry& entry);

}  // namespace brivex_cli
