/*
 * Turns a host's handle into a held connection and records failures, with the connection's address
 * text when one is known and "0" otherwise.
 */
#include "Dll_interface/export_support.h"

#include <string>

#include "Commanagement/Commanagement.h"
#include "Dll_interface/reporting.h"

namespace dll {

ConnectionPtr AcquireConnection(ComID id, std::string_view name) {
  if (id == nullptr) {
    ReportNullHandle(name);
    return nullptr;
  }
  ConnectionPtr connection = FindConnection(id);
  // A handle whose close has begun ends here too, as FindConnection hides it from then on.
  if (connection == nullptr) {
    Report("Pointer on ethernet communication not valid. ComID unknown", name, kNoAddress);
  }
  return connection;
}

void ReportFor(const CComManagement& connection, std::string_view description,
               std::string_view name) {
  Report(description, name, connection.IPAddressText());
}

void ReportInternalFailure(std::string_view name, const char* what) noexcept {
  // Building the text can itself throw, for example when memory runs out, and leaving a noexcept
  // function that way would end the process.
  try {
    Report(std::string("Internal error: ") + what, name, kNoAddress);
  } catch (...) {
    // Nothing left to record it with; the caller still returns its refusal.
  }
}

}  // namespace dll
