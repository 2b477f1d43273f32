// The wall-clock time and the CSV rows that read, info and poll print for each reply.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "reply_output.h"

namespace brivex_cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(ToolReplyOutput, IsoTimeInUtcAndInTheLocalZoneWithItsOffset) {
  // 2026-03-01 12:34:56.789 UTC, plus 0.9 ms that must not round the milliseconds up.
  const system_clock::time_point t = system_clock::time_point(std::chrono::seconds(1772368496)) +
                                     milliseconds(789) + std::chrono::microseconds(900);
  // The value is copied because setenv may invalidate what getenv returned. Afterwards the pointer
  // only tells whether TZ was set at all.
  const char* saved = getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* local;
  };
  // POSIX zone strings count hours west of UTC as positive, so CET-1 is one hour ahead and 3:30 is
  // behind: 12:34 becomes 09:04.
  const Case cases[] = {
      {"UTC0", "2026-03-01T12:34:56.789+00:00"},
      {"CET-1", "2026-03-01T13:34:56.789+01:00"},
      {"<-0330>3:30", "2026-03-01T09:04:56.789-03:30"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(IsoTime(t, false), c.local) << c.tz;
    EXPECT_EQ(IsoTime(t, true), "2026-03-01T12:34:56.789Z") << c.tz;
  }
  // An unset TZ is not the same as an empty one, so it is removed again, and tzset then applies
  // the restored zone for later tests in this process.
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(IsoTime(system_clock::time_point(std::chrono::seconds(0)), true),
            "1970-01-01T00:00:00.000Z");
}

TEST(ToolReplyOutput, CsvQuotesOnlyTheFieldsThatNeedIt) {
  EXPECT_EQ(CsvRow({"time", "INPUTS", "VOLTAGE"}), "time,INPUTS,VOLTAGE\r\n");
  // A comma, a quote or a line break forces quoting, and inner quotes are doubled; an empty field
  // stays bare.
  EXPECT_EQ(CsvRow({"0,9", "", "say \"hi\"", "two\nlines", "plain"}),
            "\"0,9\",,\"say \"\"hi\"\"\",\"two\nlines\",plain\r\n");
  EXPECT_EQ(CsvRow({}), "\r\n");
}

}  // namespace
}  // namespace brivex_cli
