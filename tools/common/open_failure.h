// A failed open in the words a plant's people read: what happened at which address, with
// the library's own text kept as the detail. The library says "Initial Test failed" for
// every module that does not pass the opening test; the opening test's own log entry, just
// before it, tells no answer from an answer of another kind of device. Used by the
// command-line tool and by the gateway (its status/reason and its journal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brivex_host {

struct PlainFailure {
  std::string words;   // one line, no tab, no routine name
  std::string detail;  // the library's last-error text as it is; empty when it said nothing
  std::string reason;  // the opening test's own entry, when the log shows it
};

// A refused _Brivex_OpenConnection_MAINPORT or _RS232, from the library's last error and
// the inner reason its log shows for it (InnerReason).
PlainFailure DescribeFailedOpen(std::string_view address, std::string_view last_error,
                                std::string_view inner_reason);

// The TCP connection that follows a passed opening test ended before it was up: Com_Event
// `state` 2 (a socket error: the module's port refused it) or 0 (closed).
PlainFailure DescribeFailedConnection(std::string_view address, int port, int32_t state,
                                      std::string_view last_error);

// The open that just failed for `address`, as the loaded library tells it: its last error
// and its log.
PlainFailure LastFailedOpen(std::string_view address);

// A library text without its "\t(routine)" tail; any other tab becomes a space.
std::string WithoutRoutine(std::string_view library_text);

}  // namespace brivex_host
