/*
 * Turns a time point into ISO 8601 text and a list of fields into a CSV row, keeping no state
 * between calls.
 */
#include "reply_output.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace brivex_cli {

std::string IsoTime(std::chrono::system_clock::time_point time, bool utc) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // Rounds down, so the remainder is never negative: 0.25 s before the epoch becomes second -1
  // plus 750 ms, where truncation would leave -250 ms.
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  const time_t whole = static_cast<time_t>(seconds.count());
  struct tm parts {};
  if (utc)
    gmtime_r(&whole, &parts);
  else
    localtime_r(&whole, &parts);
  char text[64];
  size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out(text, length);
  std::snprintf(text, sizeof(text), ".%03d", static_cast<int>(millis));
  out += text;
  if (utc) return out + "Z";
  // tm_gmtoff: seconds east of UTC, with daylight saving time applied.
  const long offset = parts.tm_gmtoff;
  // The sign is printed separately: an offset of -12600 s gives 210 minutes, written -03:30.
  const long minutes = std::labs(offset) / 60;
  std::snprintf(text, sizeof(text), "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + text;
}

std::string CsvRow(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) row += ',';
    const std::string& field = fields[i];
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      row += field;
      continue;
    }
    row += '"';
    for (char c : field) {
      // Doubling keeps an inner quote from ending the field: a"b is written "a""b".
      if (c == '"') row += '"';
      row += c;
    }
    row += '"';
  }
  return row + "\r\n";
}

}  // namespace brivex_cli
