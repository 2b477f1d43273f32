// Register reads: each marks its register for the next exchange (or, where allowed,
// for every polling period). Checks and messages come from the register table.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/request_marks.h"

using dll::MarkRead;

// True means the register was marked, not that its value has arrived: the request travels once
// _Brivex_SendData_MAINPORT starts an exchange.
extern "C" BRIVEX_API bool _Brivex_Read_TYPE(ComID Id) {
  return MarkRead(Id, wire::TYPE);
}

extern "C" BRIVEX_API bool _Brivex_Read_VERSION(ComID Id) {
  return MarkRead(Id, wire::VERSION);
}

// Repetitive is handed on to MarkRead; the reads without that parameter use its two-argument form
// and offer the host no polling.
extern "C" BRIVEX_API bool _Brivex_Read_VOLTAGE(bool Repetitive, ComID Id) {
  return MarkRead(Id, wire::VOLTAGE, Repetitive);
}

extern "C" BRIVEX_API bool _Brivex_Read_WARNINGS(bool Repetitive, ComID Id) {
  return MarkRead(Id, wire::WARNINGS, Repetitive);
}

// This single read goes through the checks of the register table, while _Brivex_Read_AllRegister
// asks for the same register whatever the firmware.
extern "C" BRIVEX_API bool _Brivex_Read_NBPOWERUP(ComID Id) {
  return MarkRead(Id, wire::NBPOWERUP);
}

extern "C" BRIVEX_API bool _Brivex_Read_TIMEINSERVICE(ComID Id) {
  return MarkRead(Id, wire::TIMEINSERVICE);
}

// Names the same wire constant as _Brivex_Write_COMOPTIONS, so the read and the write cannot drift
// apart to different registers.
extern "C" BRIVEX_API bool _Brivex_Read_COMOPTIONS(ComID Id) {
  return MarkRead(Id, wire::COMOPTIONS);
}

extern "C" BRIVEX_API bool _Brivex_Read_ETHERNETMAC(ComID Id) {
  return MarkRead(Id, wire::ETHERNETMAC);
}

extern "C" BRIVEX_API bool _Brivex_Read_IPADDRESS(ComID Id) {
  return MarkRead(Id, wire::IPADDRESS);
}

extern "C" BRIVEX_API bool _Brivex_Read_SUBNETMASK(ComID Id) {
  return MarkRead(Id, wire::SUBNETMASK);
}

extern "C" BRIVEX_API bool _Brivex_Read_TCPTIMEOUT(ComID Id) {
  return MarkRead(Id, wire::TCPTIMEOUT);
}

extern "C" BRIVEX_API bool _Brivex_Read_MODULENAME(ComID Id) {
  return MarkRead(Id, wire::MODULENAME);
}

extern "C" BRIVEX_API bool _Brivex_Read_RS232CONFIG(ComID Id) {
  return MarkRead(Id, wire::RS232CONFIG);
}

extern "C" BRIVEX_API bool _Brivex_Read_I2CSPD(ComID Id) {
  return MarkRead(Id, wire::I2CSPD);
}

extern "C" BRIVEX_API bool _Brivex_Read_TCPCONNECTIONSOPENED(ComID Id) {
  return MarkRead(Id, wire::TCPCONNECTIONSOPENED);
}

extern "C" BRIVEX_API bool _Brivex_Read_ANALOGINPUTSTHRESHOLD(ComID Id) {
  return MarkRead(Id, wire::ANALOGINPUTSTHRESHOLD);
}

extern "C" BRIVEX_API bool _Brivex_Read_OUTPUTS(ComID Id) {
  return MarkRead(Id, wire::OUTPUTS);
}

extern "C" BRIVEX_API bool _Brivex_Read_INPUTS(bool Repetitive, ComID Id) {
  return MarkRead(Id, wire::INPUTS, Repetitive);
}

// InputNb is passed on as given, with no range check at this level. The handle moves from last to
// first place, and since int and bool convert into each other silently, swapping the other two
// arguments would still compile.
extern "C" BRIVEX_API bool _Brivex_Read_INPUTVOLTAGEVALUE(int32_t InputNb, bool Repetitive,
                                                          ComID Id) {
  return dll::MarkAnalogInputRead(Id, InputNb, Repetitive);
}
