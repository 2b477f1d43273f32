// Register reads: each marks its register for the next exchange (or, where allowed,
// for every polling period).
#include "Brivex_DLLInterface.h"
#include "Dll_interface/reporting.h"
#include "Dll_interface/request_marks.h"

using dll::MarkRead;
using M = CComManagement;

namespace {

// NBPOWERUP and TIMEINSERVICE exist from firmware 2.0 on the first model and on every
// second model; the identity is the one the opening test read.
bool FirmwareHasUsageCounters(const CComManagement& connection) {
  if (connection.ModuleTYPE[0] != 8) return false;
  if (connection.ModuleTYPE[1] == 2) return true;
  return connection.ModuleTYPE[1] == 0 && connection.ModuleVERSION[0] >= 2;
}

bool MarkUsageCounterRead(ComID id, std::string_view register_name, std::string_view name,
                          dll::Mark read) {
  return dll::WithConnection(id, name, [&](CComManagement& connection) {
    if (!FirmwareHasUsageCounters(connection)) {
      dll::ReportFor(connection,
                     std::string("The register ") + std::string(register_name) +
                         " is available on Brivex from firmware version 2.0 and on Brivex 2.",
                     name);
      return false;
    }
    std::lock_guard guard(connection.RequestLock);
    connection.*read = true;
    connection.AskRead = true;
    return true;
  });
}

}  // namespace

extern "C" BRIVEX_API bool _Brivex_Read_TYPE(ComID Id) {
  return MarkRead(Id, "Brivex_Read_TYPE", &M::ReadTYPE);
}

extern "C" BRIVEX_API bool _Brivex_Read_VERSION(ComID Id) {
  return MarkRead(Id, "Brivex_Read_VERSION", &M::ReadVERSION);
}

extern "C" BRIVEX_API bool _Brivex_Read_VOLTAGE(bool Repetitive, ComID Id) {
  return MarkRead(Id, "Brivex_Read_VOLTAGE", Repetitive, &M::ReadVOLTAGE, &M::RepReadVOLTAGE);
}

extern "C" BRIVEX_API bool _Brivex_Read_WARNINGS(bool Repetitive, ComID Id) {
  return MarkRead(Id, "Brivex_Read_WARNINGS", Repetitive, &M::ReadWARNINGS, &M::RepReadWARNINGS);
}

extern "C" BRIVEX_API bool _Brivex_Read_NBPOWERUP(ComID Id) {
  return MarkUsageCounterRead(Id, "NBPOWERUP", "Brivex_Read_NBPOWERUP", &M::ReadNBPOWERUP);
}

extern "C" BRIVEX_API bool _Brivex_Read_TIMEINSERVICE(ComID Id) {
  return MarkUsageCounterRead(Id, "TIMEINSERVICE", "Brivex_Read_TIMEINSERVICE",
                              &M::ReadTIMEINSERVICE);
}

extern "C" BRIVEX_API bool _Brivex_Read_COMOPTIONS(ComID Id) {
  return MarkRead(Id, "Brivex_Read_COMOPTIONS", &M::ReadCOMOPTIONS);
}

extern "C" BRIVEX_API bool _Brivex_Read_ETHERNETMAC(ComID Id) {
  return MarkRead(Id, "Brivex_Read_ETHERNETMAC", &M::ReadETHERNETMAC);
}

extern "C" BRIVEX_API bool _Brivex_Read_IPADDRESS(ComID Id) {
  return MarkRead(Id, "Brivex_Read_IPADDRESS", &M::ReadIPADDRESS);
}

extern "C" BRIVEX_API bool _Brivex_Read_SUBNETMASK(ComID Id) {
  return MarkRead(Id, "Brivex_Read_SUBNETMASK", &M::ReadSUBNETMASK);
}

extern "C" BRIVEX_API bool _Brivex_Read_TCPTIMEOUT(ComID Id) {
  return MarkRead(Id, "Brivex_Read_TCPTIMEOUT", &M::ReadTCPTIMEOUT);
}

extern "C" BRIVEX_API bool _Brivex_Read_MODULENAME(ComID Id) {
  return MarkRead(Id, "Brivex_Read_MODULENAME", &M::ReadMODULENAME);
}

extern "C" BRIVEX_API bool _Brivex_Read_RS232CONFIG(ComID Id) {
  return MarkRead(Id, "Brivex_Read_RS232CONFIG", &M::ReadRS232CONFIG);
}

extern "C" BRIVEX_API bool _Brivex_Read_I2CSPD(ComID Id) {
  return MarkRead(Id, "Brivex_Read_I2CSPD", &M::ReadI2CSPD);
}

extern "C" BRIVEX_API bool _Brivex_Read_TCPCONNECTIONSOPENED(ComID Id) {
  return MarkRead(Id, "Brivex_Read_TCPCONNECTIONSOPENED", &M::ReadTCPCONNECTIONSOPENED);
}

extern "C" BRIVEX_API bool _Brivex_Read_ANALOGINPUTSTHRESHOLD(ComID Id) {
  return MarkRead(Id, "Brivex_Read_ANALOGINPUTSTHRESHOLD", &M::ReadANALOGINPUTSTHRESHOLD);
}

extern "C" BRIVEX_API bool _Brivex_Read_OUTPUTS(ComID Id) {
  return MarkRead(Id, "Brivex_Read_OUTPUTS", &M::ReadOUTPUTS);
}

extern "C" BRIVEX_API bool _Brivex_Read_INPUTS(bool Repetitive, ComID Id) {
  return MarkRead(Id, "Brivex_Read_INPUTS", Repetitive, &M::ReadINPUTS, &M::RepReadINPUTS);
}

extern "C" BRIVEX_API bool _Brivex_Read_INPUTVOLTAGEVALUE(int32_t InputNb, bool Repetitive,
                                                          ComID Id) {
  constexpr std::string_view kName = "Brivex_Read_INPUTVOLTAGEVALUE";
  return dll::WithConnection(Id, kName, [&](CComManagement& connection) {
    if (InputNb < 0 || InputNb > 15) {
      // This one names no module, unlike the other range checks.
      dll::Report("Input Number not valid. 0<= InputNb <=15", kName, dll::kNoAddress);
      return false;
    }
    std::lock_guard guard(connection.RequestLock);
    if (Repetitive) {
      connection.RepReadINPUTVOLTAGEVALUE[InputNb] = true;
      connection.AskRepetitive = true;
    } else {
      connection.ReadINPUTVOLTAGEVALUE[InputNb] = true;
      connection.AskRead = true;
    }
    return true;
  });
}
