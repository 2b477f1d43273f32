// Helpers of the exports that only mark requests in the connection. The host's
// threads set marks and values while the sender threads build from them; the
// connection's RequestMarks stores each under its lock, value first, then the register's
// mark, then the connection-wide mark.
#pragma once

#include <mutex>
#include <string_view>

#include "Commanagement/Commanagement.h"
#include "Dll_interface/export_support.h"

namespace dll {

// Runs body(connection) on the live connection of `id`; false if the handle is refused.
template <typename Body>
bool WithConnection(ComID id, std::string_view name, Body&& body) {
  return Guarded(name, false, [&] {
    ConnectionPtr connection = AcquireConnection(id, name);
    if (connection == nullptr) return false;
    return static_cast<bool>(body(*connection));
  });
}

// The shared bodies of the register exports. Each takes the register's address, finds
// its row in the register table, checks the arguments as the row says and records a
// refusal under the export's own name ("Brivex_Read_" or "Brivex_Write_" and the
// register's name).

// Marks a read; `repetitive` puts it in the polled set instead (only for the registers
// the table lets be polled).
bool MarkRead(ComID id, int address, bool repetitive = false);
// Marks a read of analog input `input` (0 to 15).
bool MarkAnalogInputRead(ComID id, int32_t input, bool repetitive);
// Checks and stores the value to write, given in its host form, and marks the write.
// For a command `host_value` is not looked at.
bool MarkWrite(ComID id, int address, const void* host_value);

}  // namespace dll
