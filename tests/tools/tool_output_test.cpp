// JSON text, interval statistics and the error-log reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "log_file.h"
#include "output.h"
#include "stats.h"

namespace brivex_cli {
namespace {

TEST(ToolJson, EscapesEverythingThatIsNotPrintableAscii) {
  EXPECT_EQ(JsonString("a\"b\\c\t\n"), "\"a\\\"b\\\\c\\t\\n\"");
  // The length is given because the string holds a NUL, at which a plain literal would be cut. DEL
  // is ASCII but not printable, so it is escaped too, and a lone 0xff comes out as its byte value.
  EXPECT_EQ(JsonString(std::string("\x01\x7f\xff\0", 4)), "\"\\u0001\\u007f\\u00ff\\u0000\"");
  // Valid UTF-8 stays; a stray or cut byte, an overlong form and a surrogate do not.
  EXPECT_EQ(JsonString("\xc3\xa9\xf0\x9f\x98\x80"), "\"\xc3\xa9\xf0\x9f\x98\x80\"");
  // The first two bytes start a three-byte sequence that the third does not continue, the next two
  // are the overlong form and the last three the surrogate. Each bad byte is escaped by itself, so
  // none is dropped or merged with its neighbour.
  EXPECT_EQ(JsonString("\xe2\x82\xc0\xaf\xed\xa0\x80"),
            "\"\\u00e2\\u0082\\u00c0\\u00af\\u00ed\\u00a0\\u0080\"");
  Json j = Json::MakeObject()
               .Set("n", std::numeric_limits<double>::quiet_NaN())
               .Set("list", Json::MakeArray().Push(1).Push(-2.5).Push(Json()))
               .Set("ok", true);
  // JSON has no NaN, so it is written as null, like a default Json(). Keys keep the order of the
  // Set calls, not an alphabetical one, and whole numbers carry no decimal point.
  EXPECT_EQ(j.Dump(), "{\"n\":null,\"list\":[1,-2.5,null],\"ok\":true}");
  // An array with no elements stays an array and does not turn into null.
  EXPECT_EQ(Json::MakeArray().Dump(), "[]");
}

TEST(ToolStats, IntervalStatistics) {
  // With no intervals there is no minimum or mean to speak of; a count of zero is what tells a
  // caller so, and the only field this test pins down.
  IntervalStats none = ComputeIntervalStats({});
  EXPECT_EQ(none.count, 0u);

  // Given out of order, so the median and percentile are right only if the values are ranked
  // first.
  IntervalStats odd = ComputeIntervalStats({30, 10, 20});
  EXPECT_EQ(odd.count, 3u);
  EXPECT_DOUBLE_EQ(odd.min_ms, 10);
  EXPECT_DOUBLE_EQ(odd.median_ms, 20);
  EXPECT_DOUBLE_EQ(odd.mean_ms, 20);
  // Nearest rank for three values is ceil(0.99 * 3) = ceil(2.97) = 3, the largest.
  EXPECT_DOUBLE_EQ(odd.p99_ms, 30);
  EXPECT_DOUBLE_EQ(odd.max_ms, 30);

  // An even count has no middle value: the median is the mean of the two around the middle, (2 +
  // 3) / 2.
  EXPECT_DOUBLE_EQ(ComputeIntervalStats({4, 1, 3, 2}).median_ms, 2.5);

  // Nearest rank ceil(0.99 n): of 1..150 the 149th value, of 1..50 the largest.
  for (int n : {50, 100, 150, 200, 1000}) {
    // Filled from n down to 1, so after ranking the k-th value is k itself and the expected
    // percentile equals its rank. For 100, 200 and 1000 the product is whole, giving 99, 198 and
    // 990, not one rank higher.
    std::vector<double> values;
    for (int i = n; i >= 1; --i) values.push_back(i);
    EXPECT_DOUBLE_EQ(ComputeIntervalStats(values).p99_ms, std::ceil(0.99 * n)) << n;
  }
}

TEST(ToolLog, EntriesAreReadBackWithTheirFields) {
  // A title and a column heading come first, then one line per entry: date, time, address padded
  // to 15 characters, message and, when there is one, the routine in parentheses, parted by tabs.
  // A blank line follows each.
  const std::string content =
      "Error Log File for the \"Brivex_DLLInterface.dll\"\t\tnotice\r\n\r\n"
      "Date\t\tHour\t\tIP Address\tError description\r\n\r\n"
      "2024-05-02\t10:11:12\tNone           \tPointer on ethernet communication not valid. "
      "ComID = NULL\t(Brivex_Read_TYPE)\r\n\r\n"
      "2024-05-02\t10:11:13\t127.0.0.5      \tInitial Test failed\t(Brivex_OpenConnection_MAINPORT)"
      "\r\n\r\n"
      "2024-05-02\t10:11:14\t192.168.100.200\tno routine here\r\n\r\n";
  std::vector<LogEntry> entries = ParseLogEntries(content);
  // Title and heading are not counted as entries. Fatal, because the entries are indexed below.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].date, "2024-05-02");
  EXPECT_EQ(entries[0].time, "10:11:12");
  // The log's word "None" is read as an empty address, which LogEntryJson then writes as null.
  EXPECT_EQ(entries[0].address, "");
  EXPECT_EQ(entries[0].message, "Pointer on ethernet communication not valid. ComID = NULL");
  EXPECT_EQ(entries[0].routine, "Brivex_Read_TYPE");
  // The padding that fills the address column is stripped.
  EXPECT_EQ(entries[1].address, "127.0.0.5");
  EXPECT_EQ(entries[1].routine, "Brivex_OpenConnection_MAINPORT");
  EXPECT_EQ(entries[2].address, "192.168.100.200");
  // With no routine in parentheses at the end, the whole text is the message and the routine stays
  // empty.
  EXPECT_EQ(entries[2].message, "no routine here");
  EXPECT_EQ(entries[2].routine, "");
  EXPECT_EQ(LogEntryJson(entries[0]).Dump(),
            "{\"date\":\"2024-05-02\",\"time\":\"10:11:12\",\"address\":null,\"message\":"
            "\"Pointer on ethernet communication not valid. ComID = NULL\",\"routine\":"
            "\"Brivex_Read_TYPE\"}");
  EXPECT_TRUE(ParseLogEntries("").empty());
}

// `brivex log` looks where the library writes: beside it when that directory can be
// written, else in the user's state directory, or where BRIVEX_LOG_DIR says; it creates
// nothing while looking.
TEST(ToolLog, TheLogPathFollowsTheLibrarysRule) {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/brivex-tool-log-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  ::unsetenv("BRIVEX_LOG_DIR");
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  // The directory exists and can be written, so the log goes beside the library; the library file
  // itself need not be there.
  EXPECT_EQ(LibraryLogLocation((dir / "libBrivex_DLLInterface.so.2").string()).LogPath(),
            (dir / "Error_Brivex_DLLInterface.log").string());
  // The directory "gone" does not exist, so the path falls back to a brivex directory under
  // XDG_STATE_HOME.
  EXPECT_EQ(LibraryLogLocation((dir / "gone" / "libBrivex_DLLInterface.so.2").string()).LogPath(),
            (dir / "state" / "brivex" / "Error_Brivex_DLLInterface.log").string());
  ::setenv("BRIVEX_LOG_DIR", (dir / "chosen").c_str(), 1);
  // The variable wins even though the library's own directory can be written, and its value is
  // used as it stands, with no brivex directory added.
  EXPECT_EQ(LibraryLogLocation((dir / "libBrivex_DLLInterface.so.2").string()).LogPath(),
            (dir / "chosen" / "Error_Brivex_DLLInterface.log").string());
  // Both directories were named in paths above, yet asking for a path must not have made either.
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
  EXPECT_FALSE(std::filesystem::exists(dir / "chosen"));
  ::unsetenv("BRIVEX_LOG_DIR");
  ::unsetenv("XDG_STATE_HOME");
  // Reached even when a check above fails, since those after mkdtemp are not fatal.
  std::filesystem::remove_all(dir);
}

TEST(ToolLog, TheInnerReasonOfATwoLevelFailureIsTheEntryLoggedJustBeforeIt) {
  auto entry = [](std::string message, std::string routine) {
    return LogEntry{"d", "t", "10.0.0.1", std::move(message), std::move(routine)};
  };
  // In log order, oldest first; the search for a reason goes back from the failure.
  const std::vector<LogEntry> entries = {
      entry("Address IP not found on the network", "MakeInitialTYPETest"),
      entry("Initial Test failed", "Brivex_OpenConnection_MAINPORT"),
      entry("The IP address is already in use", "ChangeIPAddress"),
      entry("Pointer on ethernet communication not valid. ComID = NULL", "Brivex_Read_TYPE"),
      entry("ChangeIPAddress Failed", "Brivex_ChangeIPAddress"),
      entry("Initial Test failed", "Brivex_OpenConnection_RS232"),
  };
  // Both the failure looked up and the reason returned are written as message, tab, routine in
  // parentheses.
  EXPECT_EQ(InnerReason(entries, "Initial Test failed\t(Brivex_OpenConnection_MAINPORT)"),
            "Address IP not found on the network\t(MakeInitialTYPETest)");
  // The unrelated Brivex_Read_TYPE entry between the two is passed over: the entry directly before
  // the failure is not simply taken.
  EXPECT_EQ(InnerReason(entries, "ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)"),
            "The IP address is already in use\t(ChangeIPAddress)");
  // The latest RS-232 failure has no opening-test entry close before it.
  EXPECT_EQ(InnerReason(entries, "Initial Test failed\t(Brivex_OpenConnection_RS232)"), "");
  // A failure of one level has no inner reason, although a ChangeIPAddress entry stands right
  // before it.
  EXPECT_EQ(InnerReason(entries,
                        "Pointer on ethernet communication not valid. ComID = NULL\t("
                        "Brivex_Read_TYPE)"),
            "");
}

// With an address, another module's entries logged in between (a gateway opens many at
// once) are not taken for this one's.
TEST(ToolLog, TheInnerReasonIsTheSameModulesWhenAnAddressIsGiven) {
  auto entry = [](std::string address, std::string message, std::string routine) {
    return LogEntry{"d", "t", std::move(address), std::move(message), std::move(routine)};
  };
  const std::vector<LogEntry> entries = {
      entry("10.0.0.1", "Address IP not found on the network", "MakeInitialTYPETest"),
      entry("10.0.0.2", "This module is not compatible with this DLL", "MakeInitialTYPETest"),
      entry("10.0.0.1", "Initial Test failed", "Brivex_OpenConnection_MAINPORT"),
      entry("10.0.0.2", "Initial Test failed", "Brivex_OpenConnection_MAINPORT"),
  };
  const std::string_view last = "Initial Test failed\t(Brivex_OpenConnection_MAINPORT)";
  EXPECT_EQ(InnerReason(entries, last, "10.0.0.1"),
            "Address IP not found on the network\t(MakeInitialTYPETest)");
  EXPECT_EQ(InnerReason(entries, last, "10.0.0.2"),
            "This module is not compatible with this DLL\t(MakeInitialTYPETest)");
  // No entry has this address, so the result is empty rather than another module's reason.
  EXPECT_EQ(InnerReason(entries, last, "10.0.0.3"), "");
  // The address as a user may type it, with leading zeros: the same module.
  EXPECT_EQ(InnerReason(entries, last, "010.000.000.001"),
            "Address IP not found on the network\t(MakeInitialTYPETest)");
  // Other modules' entries in between do not push this module's reason out of reach.
  std::vector<LogEntry> busy = {entries[0]};
  for (int k = 0; k < 6; ++k)
    busy.push_back(entry("10.0.0.9", "Address IP not found on the network", "MakeInitialTYPETest"));
  busy.push_back(entries[2]);
  EXPECT_EQ(InnerReason(busy, last, "10.0.0.1"),
            "Address IP not found on the network\t(MakeInitialTYPETest)");
}

}  // namespace
}  // namespace brivex_cli
