// Marking and unmarking groups of reads.
#include <algorithm>

#include "Brivex_DLLInterface.h"
#include "Dll_interface/request_marks.h"

namespace {

// Every on-demand read mark except the analog inputs, TYPE to INPUTS.
constexpr dll::Mark kRegisterReads[] = {
    &CComManagement::ReadTYPE,
    &CComManagement::ReadVERSION,
    &CComManagement::ReadVOLTAGE,
    &CComManagement::ReadWARNINGS,
    &CComManagement::ReadNBPOWERUP,
    &CComManagement::ReadTIMEINSERVICE,
    &CComManagement::ReadCOMOPTIONS,
    &CComManagement::ReadETHERNETMAC,
    &CComManagement::ReadIPADDRESS,
    &CComManagement::ReadSUBNETMASK,
    &CComManagement::ReadTCPTIMEOUT,
    &CComManagement::ReadMODULENAME,
    &CComManagement::ReadRS232CONFIG,
    &CComManagement::ReadI2CSPD,
    &CComManagement::ReadTCPCONNECTIONSOPENED,
    &CComManagement::ReadANALOGINPUTSTHRESHOLD,
    &CComManagement::ReadOUTPUTS,
    &CComManagement::ReadINPUTS,
};
static_assert(std::size(kRegisterReads) == 18);

// Sets or clears all 34 on-demand read marks, and AskRead last.
void SetAllReads(CComManagement& connection, bool value) {
  for (dll::Mark read : kRegisterReads) connection.*read = value;
  std::fill(std::begin(connection.ReadINPUTVOLTAGEVALUE),
            std::end(connection.ReadINPUTVOLTAGEVALUE), value);
  connection.AskRead = value;
}

}  // namespace

extern "C" BRIVEX_API bool _Brivex_Read_AllRegister(ComID Id) {
  // NBPOWERUP and TIMEINSERVICE are asked whatever the firmware.
  return dll::MarkLocked(Id, "Brivex_Read_AllRegister",
                         [](CComManagement& connection) { SetAllReads(connection, true); });
}

extern "C" BRIVEX_API bool _Brivex_ResetAllRegisterRead(ComID Id) {
  return dll::MarkLocked(Id, "Brivex_ResetAllRegisterRead",
                         [](CComManagement& connection) { SetAllReads(connection, false); });
}

extern "C" BRIVEX_API bool _Brivex_Read_ALL_INPUTVOLTAGEVALUE(bool Repetitive, ComID Id) {
  return dll::MarkLocked(Id, "Brivex_Read_ALL_INPUTVOLTAGEVALUE", [&](CComManagement& connection) {
    if (Repetitive) {
      std::fill(std::begin(connection.RepReadINPUTVOLTAGEVALUE),
                std::end(connection.RepReadINPUTVOLTAGEVALUE), true);
      connection.AskRepetitive = true;
    } else {
      std::fill(std::begin(connection.ReadINPUTVOLTAGEVALUE),
                std::end(connection.ReadINPUTVOLTAGEVALUE), true);
      connection.AskRead = true;
    }
  });
}
