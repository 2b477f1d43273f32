// Marking and unmarking groups of reads.
#include <algorithm>

#include "Brivex_DLLInterface.h"
#include "Commanagement/register_table.h"
#include "Dll_interface/request_marks.h"

namespace {

// Sets or clears every on-demand read mark (all 34 readable addresses), and AskRead last.
void SetAllReads(CComManagement& connection, bool value) REQUIRES(connection.RequestLock) {
  for (const wire::RegisterInfo& info : wire::kRegisterTable)
    if (info.access != wire::Access::Command) connection.ReadMarks[info.address] = value;
  connection.AskRead = value;
}

// The marks of the sixteen analog inputs in a per-address array.
bool* AnalogInputs(bool (&marks)[wire::kAddressCount]) {
  return marks + wire::INPUTVOLTAGEVALUE0;
}

}  // namespace

extern "C" BRIVEX_API bool _Brivex_Read_AllRegister(ComID Id) {
  // NBPOWERUP and TIMEINSERVICE are asked whatever the firmware.
  return dll::WithConnection(Id, "Brivex_Read_AllRegister", [](CComManagement& connection) {
    platform::MutexLock guard(connection.RequestLock);
    SetAllReads(connection, true);
    return true;
  });
}

extern "C" BRIVEX_API bool _Brivex_ResetAllRegisterRead(ComID Id) {
  return dll::WithConnection(Id, "Brivex_ResetAllRegisterRead", [](CComManagement& connection) {
    platform::MutexLock guard(connection.RequestLock);
    SetAllReads(connection, false);
    return true;
  });
}

extern "C" BRIVEX_API bool _Brivex_Read_ALL_INPUTVOLTAGEVALUE(bool Repetitive, ComID Id) {
  return dll::WithConnection(
      Id, "Brivex_Read_ALL_INPUTVOLTAGEVALUE", [&](CComManagement& connection) {
        platform::MutexLock guard(connection.RequestLock);
        if (Repetitive) {
          std::fill_n(AnalogInputs(connection.RepReadMarks), wire::kAnalogInputs, true);
          connection.AskRepetitive = true;
        } else {
          std::fill_n(AnalogInputs(connection.ReadMarks), wire::kAnalogInputs, true);
          connection.AskRead = true;
        }
        return true;
      });
}
