// Register writes: each checks its value, stores it and marks the register for the
// next exchange. A refused value leaves the stored one and every mark as they were.
#include <algorithm>
#include <cstring>

#include "Brivex_DLLInterface.h"
#include "Dll_interface/reporting.h"
#include "Dll_interface/request_marks.h"
#include "Globalfunctions/address_helpers.h"

using M = CComManagement;

namespace {

// The common tail of every write: value, register mark, connection-wide mark.
template <typename StoreValue>
bool StoreAndMark(CComManagement& connection, dll::Mark write, StoreValue&& store_value) {
  std::lock_guard guard(connection.RequestLock);
  store_value();
  connection.*write = true;
  connection.AskWrite = true;
  return true;
}

// IPADDRESS and SUBNETMASK: four values, all checked before anything is stored.
bool WriteAddress(ComID id, const int32_t* values, std::string_view null_description,
                  std::string_view range_description, std::string_view name,
                  int32_t (M::*stored)[4], dll::Mark write) {
  return dll::WithConnection(id, name, [&](CComManagement& connection) {
    if (values == nullptr) {
      dll::ReportFor(connection, null_description, name);
      return false;
    }
    if (!AddressValuesValid(values, 4)) {
      dll::ReportFor(connection, range_description, name);
      return false;
    }
    return StoreAndMark(connection, write, [&] { std::copy_n(values, 4, connection.*stored); });
  });
}

// The integer registers with a range rule.
template <typename Valid>
bool WriteInteger(ComID id, int32_t value, Valid&& valid, std::string_view description,
                  std::string_view name, int32_t M::*stored, dll::Mark write) {
  return dll::WithConnection(id, name, [&](CComManagement& connection) {
    if (!valid(value)) {
      dll::ReportFor(connection, description, name);
      return false;
    }
    return StoreAndMark(connection, write, [&] { connection.*stored = value; });
  });
}

// The byte-array registers, taken as the host gives them.
template <size_t N>
bool WriteBytes(ComID id, const void* bytes, std::string_view null_description,
                std::string_view name, uint8_t (M::*stored)[N], dll::Mark write) {
  return dll::WithConnection(id, name, [&](CComManagement& connection) {
    if (bytes == nullptr) {
      dll::ReportFor(connection, null_description, name);
      return false;
    }
    return StoreAndMark(connection, write, [&] { std::memcpy(connection.*stored, bytes, N); });
  });
}

}  // namespace

extern "C" BRIVEX_API bool _Brivex_Reset_WARNINGS(ComID Id) {
  // Its messages carry the register's write name.
  return dll::MarkLocked(Id, "Brivex_Write_WARNINGS", [](CComManagement& connection) {
    std::memset(connection.ValueWARNINGS, 0, sizeof connection.ValueWARNINGS);
    connection.WriteWARNINGS = true;
    connection.AskWrite = true;
  });
}

extern "C" BRIVEX_API bool _Brivex_Write_COMOPTIONS(const uint8_t* ComOpt, ComID Id) {
  return WriteBytes(Id, ComOpt, "Pointer on data to write not valid. ComOpt = NULL",
                    "Brivex_Write_COMOPTIONS", &M::ValueCOMOPTIONS, &M::WriteCOMOPTIONS);
}

extern "C" BRIVEX_API bool _Brivex_Write_IPADDRESS(const int32_t* IPAdd, ComID Id) {
  return WriteAddress(Id, IPAdd, "Pointer on data to write not valid. IPAdd = NULL",
                      "Address IP not valid", "Brivex_Write_IPADDRESS", &M::ValueIPADDRESS,
                      &M::WriteIPADDRESS);
}

extern "C" BRIVEX_API bool _Brivex_Write_SUBNETMASK(const int32_t* SubnetMask, ComID Id) {
  return WriteAddress(Id, SubnetMask, "Pointer on data to write not valid. SubnetMask = NULL",
                      "Subnet Mask not valid", "Brivex_Write_SUBNETMASK", &M::ValueSUBNETMASK,
                      &M::WriteSUBNETMASK);
}

extern "C" BRIVEX_API bool _Brivex_Write_TCPTIMEOUT(int32_t Value, ComID Id) {
  return WriteInteger(
      Id, Value, [](int32_t v) { return v >= 0 && v <= 255; }, "TCP TimeOut value not valid.",
      "Brivex_Write_TCPTIMEOUT", &M::ValueTCPTIMEOUT, &M::WriteTCPTIMEOUT);
}

extern "C" BRIVEX_API bool _Brivex_Write_MODULENAME(const char* Name, ComID Id) {
  return WriteBytes(Id, Name, "Pointer on data to write not valid. Name = NULL",
                    "Brivex_Write_MODULENAME", &M::ValueMODULENAME, &M::WriteMODULENAME);
}

extern "C" BRIVEX_API bool _Brivex_Write_RS232CONFIG(int32_t Value, ComID Id) {
  return WriteInteger(
      Id, Value, [](int32_t v) { return (v >= 0 && v <= 7) || (v >= 128 && v <= 135); },
      "RS232 Config value not valid.", "Brivex_Write_RS232CONFIG", &M::ValueRS232CONFIG,
      &M::WriteRS232CONFIG);
}

extern "C" BRIVEX_API bool _Brivex_Write_I2CSPD(int32_t Value, ComID Id) {
  return WriteInteger(
      Id, Value, [](int32_t v) { return v == 24 || v == 99; }, "I2C Speed value not valid.",
      "Brivex_Write_I2CSPD", &M::ValueI2CSPD, &M::WriteI2CSPD);
}

extern "C" BRIVEX_API bool _Brivex_Write_ANALOGINPUTSTHRESHOLD(float Value, ComID Id) {
  constexpr std::string_view kName = "Brivex_Write_ANALOGINPUTSTHRESHOLD";
  return dll::WithConnection(Id, kName, [&](CComManagement& connection) {
    // Written so that NaN fails too.
    if (!(Value >= -12.0f && Value <= 12.0f)) {
      dll::ReportFor(connection, "Analog Value threshold value not valid.", kName);
      return false;
    }
    return StoreAndMark(connection, &M::WriteANALOGINPUTSTHRESHOLD,
                        [&] { connection.ValueANALOGINPUTSTHRESHOLD = Value; });
  });
}

extern "C" BRIVEX_API bool _Brivex_Write_OUTPUTS(const uint8_t* Outputs, ComID Id) {
  return WriteBytes(Id, Outputs, "Pointer on data to write not valid. Outputs = NULL",
                    "Brivex_Write_OUTPUTS", &M::ValueOUTPUTS, &M::WriteOUTPUTS);
}
