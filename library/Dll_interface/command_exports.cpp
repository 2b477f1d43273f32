// Module commands: each marks its command register for the next exchange.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/request_marks.h"

using dll::MarkWrite;
using M = CComManagement;

extern "C" BRIVEX_API bool _Brivex_Write_RESETCPU(ComID Id) {
  return MarkWrite(Id, "Brivex_Write_RESETCPU", &M::WriteRESETCPU);
}

extern "C" BRIVEX_API bool _Brivex_Write_SAVEUSERPARAMETERS(ComID Id) {
  return MarkWrite(Id, "Brivex_Write_SAVEUSERPARAMETERS", &M::WriteSAVEUSERPARAMETERS);
}

extern "C" BRIVEX_API bool _Brivex_Write_RESTOREUSERPARAMETERS(ComID Id) {
  return MarkWrite(Id, "Brivex_Write_RESTOREUSERPARAMETERS", &M::WriteRESTOREUSERPARAMETERS);
}

extern "C" BRIVEX_API bool _Brivex_Write_RESTOREFACTORYPARAMETERS(ComID Id) {
  return MarkWrite(Id, "Brivex_Write_RESTOREFACTORYPARAMETERS", &M::WriteRESTOREFACTORYPARAMETERS);
}

extern "C" BRIVEX_API bool _Brivex_Write_SAVEFACTORYPARAMETERS(ComID Id) {
  return MarkWrite(Id, "Brivex_Write_SAVEFACTORYPARAMETERS", &M::WriteSAVEFACTORYPARAMETERS);
}
