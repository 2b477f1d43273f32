// What the per-connection exports share: finding the connection behind a handle, and
// the boundary that keeps every exception inside the library.
#pragma once

#include <exception>
#include <string_view>

#include "Brivex_DLLInterface.h"
#include "Dll_interface/connection_registry.h"

namespace dll {

// The live connection of `id`, held for the duration of the call. A null or unknown
// handle is recorded under `name` and gives null.
ConnectionPtr AcquireConnection(ComID id, std::string_view name);

// Records a failure of this connection (its address text).
void ReportFor(const CComManagement& connection, std::string_view description,
               std::string_view name);

// Records an exception caught at the boundary; never throws.
void ReportInternalFailure(std::string_view name, const char* what) noexcept;

// Runs body and returns its result; an exception becomes a recorded failure and the
// `refused` result.
template <typename Result, typename Body>
Result Guarded(std::string_view name, Result refused, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    ReportInternalFailure(name, error.what());
  } catch (...) {
    ReportInternalFailure(name, "unknown exception");
  }
  return refused;
}

}  // namespace dll
