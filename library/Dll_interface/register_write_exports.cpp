// Register writes: each checks its value, stores it and marks the register for the
// next exchange. Checks and messages come from the register table; a refused value
// leaves the stored one and every mark as they were.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/request_marks.h"

using dll::MarkWrite;

extern "C" BRIVEX_API bool _Brivex_Reset_WARNINGS(ComID Id) {
  // All 32 flags 0; its messages carry the register's write name.
  static constexpr uint8_t kNoWarnings[32] = {};
  return MarkWrite(Id, wire::WARNINGS, kNoWarnings);
}

extern "C" BRIVEX_API bool _Brivex_Write_COMOPTIONS(const uint8_t* ComOpt, ComID Id) {
  return MarkWrite(Id, wire::COMOPTIONS, ComOpt);
}

extern "C" BRIVEX_API bool _Brivex_Write_IPADDRESS(const int32_t* IPAdd, ComID Id) {
  return MarkWrite(Id, wire::IPADDRESS, IPAdd);
}

extern "C" BRIVEX_API bool _Brivex_Write_SUBNETMASK(const int32_t* SubnetMask, ComID Id) {
  return MarkWrite(Id, wire::SUBNETMASK, SubnetMask);
}

extern "C" BRIVEX_API bool _Brivex_Write_TCPTIMEOUT(int32_t Value, ComID Id) {
  return MarkWrite(Id, wire::TCPTIMEOUT, &Value);
}

extern "C" BRIVEX_API bool _Brivex_Write_MODULENAME(const char* Name, ComID Id) {
  return MarkWrite(Id, wire::MODULENAME, Name);
}

extern "C" BRIVEX_API bool _Brivex_Write_RS232CONFIG(int32_t Value, ComID Id) {
  return MarkWrite(Id, wire::RS232CONFIG, &Value);
}

extern "C" BRIVEX_API bool _Brivex_Write_I2CSPD(int32_t Value, ComID Id) {
  return MarkWrite(Id, wire::I2CSPD, &Value);
}

extern "C" BRIVEX_API bool _Brivex_Write_ANALOGINPUTSTHRESHOLD(float Value, ComID Id) {
  return MarkWrite(Id, wire::ANALOGINPUTSTHRESHOLD, &Value);
}

extern "C" BRIVEX_API bool _Brivex_Write_OUTPUTS(const uint8_t* Outputs, ComID Id) {
  return MarkWrite(Id, wire::OUTPUTS, Outputs);
}
