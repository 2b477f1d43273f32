// Marking and unmarking groups of reads.
#include <algorithm>

#include "Brivex_DLLInterface.h"
#include "Commanagement/register_table.h"
#include "Dll_interface/request_marks.h"

extern "C" BRIVEX_API bool _Brivex_Read_AllRegister(ComID Id) {
  // NBPOWERUP and TIMEINSERVICE are asked whatever the firmware.
  return dll::WithConnection(Id, "Brivex_Read_AllRegister", [](CComManagement& connection) {
    connection.RequestMarks().SetAllReads(true);
    return true;
  });
}

// Undoes the marks through the same SetAllReads call that sets them, so both exports cover the
// same group of registers.
extern "C" BRIVEX_API bool _Brivex_ResetAllRegisterRead(ComID Id) {
  return dll::WithConnection(Id, "Brivex_ResetAllRegisterRead", [](CComManagement& connection) {
    connection.RequestMarks().SetAllReads(false);
    return true;
  });
}

// Takes no input number, so there is none to refuse, unlike _Brivex_Read_INPUTVOLTAGEVALUE, which
// marks a single input. Repetitive applies to the whole group at once.
extern "C" BRIVEX_API bool _Brivex_Read_ALL_INPUTVOLTAGEVALUE(bool Repetitive, ComID Id) {
  return dll::WithConnection(Id, "Brivex_Read_ALL_INPUTVOLTAGEVALUE",
                             [&](CComManagement& connection) {
                               connection.RequestMarks().MarkAnalogInputReads(Repetitive);
                               return true;
                             });
}
