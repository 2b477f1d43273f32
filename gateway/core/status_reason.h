// A module's open error as its status reason says it. The one place where the error
// texts (the library's, and the gateway's own about the TCP connection and polling)
// become the words a dashboard shows; the log keeps the error as it came.
#pragma once

#include <string>

namespace brivex_gateway {

inline std::string OpenFailureReason(const std::string& error) {
  return error;
}

}  // namespace brivex_gateway
