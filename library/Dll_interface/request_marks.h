// Helpers of the exports that only mark requests in the connection. The host's
// threads set marks and values while the sender threads build from them, so every
// store happens under RequestLock, value first, then the register's mark, then the
// connection-wide mark.
#pragma once

#include <mutex>
#include <string_view>

#include "Commanagement/Commanagement.h"
#include "Dll_interface/export_support.h"

namespace dll {

using Mark = bool CComManagement::*;

// Runs body(connection) on the live connection of `id`; false if the handle is refused.
template <typename Body>
bool WithConnection(ComID id, std::string_view name, Body&& body) {
  return Guarded(name, false, [&] {
    ConnectionPtr connection = AcquireConnection(id, name);
    if (connection == nullptr) return false;
    return static_cast<bool>(body(*connection));
  });
}

// Runs store(connection) under the request lock; for requests without further checks.
template <typename Store>
bool MarkLocked(ComID id, std::string_view name, Store&& store) {
  return WithConnection(id, name, [&](CComManagement& connection) {
    std::lock_guard guard(connection.RequestLock);
    store(connection);
    return true;
  });
}

inline bool MarkRead(ComID id, std::string_view name, Mark read) {
  return MarkLocked(id, name, [&](CComManagement& connection) {
    connection.*read = true;
    connection.AskRead = true;
  });
}

// A read that may join the repetitive set instead of the next on-demand exchange.
inline bool MarkRead(ComID id, std::string_view name, bool repetitive, Mark read,
                     Mark repetitive_read) {
  return MarkLocked(id, name, [&](CComManagement& connection) {
    if (repetitive) {
      connection.*repetitive_read = true;
      connection.AskRepetitive = true;
    } else {
      connection.*read = true;
      connection.AskRead = true;
    }
  });
}

inline bool MarkWrite(ComID id, std::string_view name, Mark write) {
  return MarkLocked(id, name, [&](CComManagement& connection) {
    connection.*write = true;
    connection.AskWrite = true;
  });
}

}  // namespace dll
