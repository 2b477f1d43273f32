#include "Dll_interface/request_marks.h"

#include <cstring>
#include <string>

#include "Commanagement/register_table.h"
#include "Dll_interface/reporting.h"

namespace dll {
namespace {

std::string RoutineName(const char* prefix, const wire::RegisterInfo& info) {
  return std::string(prefix) + info.name;
}

}  // namespace

bool MarkRead(ComID id, int address, bool repetitive) {
  const wire::RegisterInfo& info = *wire::FindRegister(address);
  const std::string name = RoutineName("Brivex_Read_", info);
  return WithConnection(id, name, [&](CComManagement& connection) {
    // The identity is the one the opening test read; a later TYPE or VERSION answer does
    // not change it.
    const InitialTestCapture& identity = connection.Identity();
    if (!wire::Available(info, identity.Type, identity.Model, identity.VersionMajor)) {
      ReportFor(connection,
                "The register " + std::string(info.name) +
                    " is available on Brivex from firmware version 2.0 and on Brivex 2.",
                name);
      return false;
    }
    connection.RequestMarks().MarkRead(address, repetitive && info.poll_order != 0);
    return true;
  });
}

bool MarkAnalogInputRead(ComID id, int32_t input, bool repetitive) {
  constexpr std::string_view kName = "Brivex_Read_INPUTVOLTAGEVALUE";
  return WithConnection(id, kName, [&](CComManagement& connection) {
    if (input < 0 || input >= wire::kAnalogInputs) {
      // This one names no module, unlike the other range checks.
      Report("Input Number not valid. 0<= InputNb <=15", kName, kNoAddress);
      return false;
    }
    connection.RequestMarks().MarkRead(wire::INPUTVOLTAGEVALUE0 + input, repetitive);
    return true;
  });
}

bool MarkWrite(ComID id, int address, const void* host_value) {
  const wire::RegisterInfo& info = *wire::FindRegister(address);
  const std::string name = RoutineName("Brivex_Write_", info);
  return WithConnection(id, name, [&](CComManagement& connection) {
    const bool command = info.access == wire::Access::Command;
    if (!command && info.argument != nullptr && host_value == nullptr) {
      ReportFor(connection,
                "Pointer on data to write not valid. " + std::string(info.argument) + " = NULL",
                name);
      return false;
    }
    // The whole value is checked before anything is stored: a refused one leaves the
    // stored value and every mark as they were.
    if (!command && !wire::ValueAccepted(info, host_value)) {
      ReportFor(connection, info.refusal, name);
      return false;
    }
    // Value, register mark, connection-wide mark: a builder that sees a mark sees its value.
    connection.RequestMarks().MarkWrite(info, host_value);
    return true;
  });
}

}  // namespace dll
