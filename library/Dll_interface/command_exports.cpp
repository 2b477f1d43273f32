// Module commands: each marks its command register for the next exchange.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/request_marks.h"

using dll::MarkWrite;

// A command carries no value, hence the null: CRequestMarks::MarkWrite does not read host_value
// for Command access.
extern "C" BRIVEX_API bool _Brivex_Write_RESETCPU(ComID Id) {
  return MarkWrite(Id, wire::RESETCPU, nullptr);
}

// BuildOnDemand places commands ahead of register writes, so values marked for the same build
// follow this command in the request.
extern "C" BRIVEX_API bool _Brivex_Write_SAVEUSERPARAMETERS(ComID Id) {
  return MarkWrite(Id, wire::SAVEUSERPARAMETERS, nullptr);
}

extern "C" BRIVEX_API bool _Brivex_Write_RESTOREUSERPARAMETERS(ComID Id) {
  return MarkWrite(Id, wire::RESTOREUSERPARAMETERS, nullptr);
}

extern "C" BRIVEX_API bool _Brivex_Write_RESTOREFACTORYPARAMETERS(ComID Id) {
  return MarkWrite(Id, wire::RESTOREFACTORYPARAMETERS, nullptr);
}

extern "C" BRIVEX_API bool _Brivex_Write_SAVEFACTORYPARAMETERS(ComID Id) {
  return MarkWrite(Id, wire::SAVEFACTORYPARAMETERS, nullptr);
}
