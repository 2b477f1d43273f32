// A failed open in plain words (tools/common/open_failure.h), and the JSON form of a
// failure the tool prints: the words carry no tab and no routine name, the library's
// text is kept as the detail.
#include "open_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "library_errors.h"
#include "log_file.h"

namespace brivex_cli {
namespace {

using brivex_host::DescribeFailedConnection;
using brivex_host::DescribeFailedOpen;
using brivex_host::WithoutRoutine;

// Fixes the exact wording a user gets when a connection cannot be opened, without using the
// network. The describing functions turn a library text and an inner reason into a PlainFailure
// with words, detail and reason. FailureText joins these into one labelled text, and FailureJson
// takes such a text apart again into three fields. The label lines are therefore a contract
// between those two functions, and a change of wording must be matched here.
constexpr char kAddress[] = "10.77.0.22";
constexpr char kInitialTest[] = "Initial Test failed\t(Brivex_OpenConnection_MAINPORT)";

TEST(OpenFailure, TheLibrarysTextsBecomeWhatHappened) {
  struct Case {
    const char* last_error;
    const char* inner_reason;
    const char* words;
  };
  // The first two cases have the same library text and differ in the inner reason alone, which
  // decides between no answer and a device of another kind. With an empty inner reason, the third
  // gets the general words. The last case passes the library's message through without its routine
  // name.
  const Case cases[] = {
      {kInitialTest, "Address IP not found on the network\t(MakeInitialTYPETest)",
       "no module answers at 10.77.0.22 (no reply to the opening test within 2 s)"},
      {kInitialTest, "This module is not compatible with this DLL\t(MakeInitialTYPETest)",
       "10.77.0.22 is a device of another kind (its answer to the opening test is not a "
       "Brivex module's)"},
      {"Initial Test failed\t(Brivex_OpenConnection_RS232)", "",
       "the module at 10.77.0.22 did not pass the opening test"},
      {"No socket can be opened: Too many open files\t(Brivex_OpenConnection_MAINPORT)", "",
       "no socket can be opened to reach 10.77.0.22: Too many open files"},
      {"Address IP not valid\t(Brivex_OpenConnection_MAINPORT)", "",
       "10.77.0.22 is not a valid module address"},
      {"Cannot open a connection from inside a callback of the library\t"
       "(Brivex_OpenConnection_MAINPORT)",
       "", "Cannot open a connection from inside a callback of the library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_error);
    const brivex_host::PlainFailure failure =
        DescribeFailedOpen(kAddress, c.last_error, c.inner_reason);
    EXPECT_EQ(failure.words, c.words);
    EXPECT_EQ(failure.detail, c.last_error) << "the library's text is kept as it is";
    EXPECT_EQ(failure.reason, c.inner_reason);
  }
}

TEST(OpenFailure, AConnectionThatFailsAfterTheOpeningTestIsRefusedOrClosed) {
  // Here the argument after the port is 2 and the result is a refusal; the call below passes 0 and
  // gets a closed connection.
  const brivex_host::PlainFailure refused = DescribeFailedConnection(kAddress, 8010, 2, "");
  EXPECT_EQ(refused.words, "10.77.0.22 refused the connection (TCP 8010)");
  EXPECT_EQ(refused.detail, "");
  const brivex_host::PlainFailure closed =
      DescribeFailedConnection(kAddress, 8000, 0, "Something earlier\t(Brivex_X)");
  EXPECT_EQ(closed.words, "10.77.0.22 closed the connection (TCP 8000) before it was up");
  EXPECT_EQ(closed.detail, "Something earlier\t(Brivex_X)");
  // The text "No Error" says nothing about the failure, so it gives an empty detail, just as an
  // empty text does.
  EXPECT_EQ(DescribeFailedConnection(kAddress, 8010, 2, "No Error").detail, "");
}

TEST(OpenFailure, WithoutRoutineDropsOnlyTheTail) {
  EXPECT_EQ(WithoutRoutine("What\t(Routine)"), "What");
  // The tail is a tab followed by the routine in parentheses. An earlier tab becomes a space, and
  // parentheses without a tab before them, as in the next check, stay.
  EXPECT_EQ(WithoutRoutine("a\tb\t(Routine)"), "a b");
  EXPECT_EQ(WithoutRoutine("no routine (here)"), "no routine (here)");
  EXPECT_EQ(WithoutRoutine(""), "");
}

// The three forms a failure reaches FailureJson in: plain words with the library's text and
// the inner reason, a bare library text, and words of the tool's own.
TEST(OpenFailure, JsonKeepsWordsDetailAndReasonApart) {
  const std::string open = FailureText(DescribeFailedOpen(
      kAddress, kInitialTest, "Address IP not found on the network\t(MakeInitialTYPETest)"));
  // The words come first, then one indented line each for detail and reason, with the tabs of the
  // library's texts kept.
  EXPECT_EQ(open,
            "no module answers at 10.77.0.22 (no reply to the opening test within 2 s)\n"
            "  library: Initial Test failed\t(Brivex_OpenConnection_MAINPORT)\n"
            "  logged just before: Address IP not found on the network\t(MakeInitialTYPETest)");
  EXPECT_EQ(FailureJson(open).Dump(),
            "{\"error\":\"no module answers at 10.77.0.22 (no reply to the opening test within 2 "
            "s)\",\"detail\":\"Initial Test failed\\t(Brivex_OpenConnection_MAINPORT)\","
            "\"reason\":\"Address IP not found on the network\\t(MakeInitialTYPETest)\"}");
  // A bare library text has no label lines, so the routine tail marks it: the error loses the
  // tail, the detail keeps the full text and the reason is null.
  EXPECT_EQ(FailureJson("Pointer on ComID not valid (NULL)\t(Brivex_Read_TYPE)").Dump(),
            "{\"error\":\"Pointer on ComID not valid (NULL)\",\"detail\":\"Pointer on ComID not "
            "valid (NULL)\\t(Brivex_Read_TYPE)\",\"reason\":null}");
  // With neither labels nor a routine tail, the whole text is the error and the other two fields
  // are null.
  EXPECT_EQ(FailureJson("no reply from 10.0.0.1 within 500 ms").Dump(),
            "{\"error\":\"no reply from 10.0.0.1 within 500 ms\",\"detail\":null,\"reason\":null}");
}

}  // namespace
}  // namespace brivex_cli
