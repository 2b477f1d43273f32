/*
 * Turns the library's error texts into one-line sentences that name the module's address, with the
 * raw text kept beside them. For a refused open, LastFailedOpen collects the last error and the
 * logged inner reason, and DescribeFailedOpen has Words choose the sentence by their prefixes. For
 * a connection that ended before it was up, DescribeFailedConnection chooses by the state instead.
 */
#include "open_failure.h"

#include "library_log.h"

namespace brivex_host {
namespace {

// The library's own texts (connection_exports.cpp, opening_test.cpp); they stay as they
// are for the hosts that already compare them.
constexpr std::string_view kInitialTestFailed = "Initial Test failed";
// This text and the next are looked for in the inner reason, the others in the last error.
constexpr std::string_view kNoAnswer = "Address IP not found on the network";
constexpr std::string_view kOtherKind = "This module is not compatible with this DLL";
constexpr std::string_view kNoSocket = "No socket can be opened: ";
constexpr std::string_view kBadAddress = "Address IP not valid";
constexpr std::string_view kNoError = "No Error";

std::string Words(std::string_view address, std::string_view last, std::string_view inner) {
  const std::string at(address);
  if (last.starts_with(kInitialTestFailed)) {
    // The opening test waits 2000 ms (Brivex_DLLInterface.h).
    if (inner.starts_with(kNoAnswer))
      return "no module answers at " + at + " (no reply to the opening test within 2 s)";
    if (inner.starts_with(kOtherKind))
      return at + " is a device of another kind (its answer to the opening test is not a " +
             "Brivex module's)";
    // Reached when the log gave no inner reason or one with another text.
    return "the module at " + at + " did not pass the opening test";
  }
  if (last.starts_with(kNoSocket))
    return "no socket can be opened to reach " + at + ": " +
           WithoutRoutine(last.substr(kNoSocket.size()));
  if (last.starts_with(kBadAddress)) return at + " is not a valid module address";
  return WithoutRoutine(last);
}

}  // namespace

std::string WithoutRoutine(std::string_view text) {
  const size_t tail = text.rfind("\t(");
  // Cuts at the last "\t(", so "A\tB\t(R)" becomes "A\tB" here and "A B" after the loop.
  if (tail != std::string_view::npos && text.ends_with(')')) text = text.substr(0, tail);
  std::string words(text);
  for (char& c : words)
    if (c == '\t') c = ' ';
  return words;
}

PlainFailure DescribeFailedOpen(std::string_view address, std::string_view last_error,
                                std::string_view inner_reason) {
  return {Words(address, last_error, inner_reason), std::string(last_error),
          std::string(inner_reason)};
}

PlainFailure DescribeFailedConnection(std::string_view address, int port, int32_t state,
                                      std::string_view last_error) {
  const std::string tcp = " (TCP " + std::to_string(port) + ")";
  PlainFailure failure;
  failure.words =
      std::string(address) + (state == 2 ? " refused the connection" + tcp
                                         : " closed the connection" + tcp + " before it was up");
  if (last_error != kNoError) failure.detail = last_error;  // empty stays empty
  return failure;
}

PlainFailure LastFailedOpen(std::string_view address) {
  // Read once and used for both the words and the log search, so that both concern the same
  // failure.
  const std::string last = LibraryLastError();
  return DescribeFailedOpen(address, last, LoggedInnerReason(last, address));
}

}  // namespace brivex_host
