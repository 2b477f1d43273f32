// What the commands that print replies (read, info, poll) add to each one: the wall-clock
// time in ISO 8601, and CSV rows. Pure functions, unit-tested on their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brivex_cli {

// "2026-12-15T23:59:01.123+01:00" in local time, "2026-12-15T23:59:01.123Z" in UTC.
std::string IsoTime(std::chrono::system_clock::time_point time, bool utc);

// One CSV row (RFC 4180): fields holding a comma, a quote, CR or LF are quoted, quotes
// doubled; the row ends with CRLF, as the RFC and Python's csv writer have it.
std::string CsvRow(const std::vector<std::string>& fields);

}  // namespace brivex_cli
