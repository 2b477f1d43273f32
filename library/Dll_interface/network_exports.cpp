// The network family: thin entries into discovery and address change.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/reporting.h"
#include "Globalfunctions/udp_services.h"

extern "C" BRIVEX_API int32_t _Brivex_ScanNetwork(ModuleDescription* Table, int32_t Capacity) {
  return ScanNetwork(Table, Capacity);
}

extern "C" BRIVEX_API bool _Brivex_ChangeIPAddress(const int32_t* MacAddress,
                                                   const int32_t* IPAddress,
                                                   const int32_t* SubnetMask) {
  if (ChangeIPAddress(MacAddress, IPAddress, SubnetMask)) return true;
  try {
    dll::Report("ChangeIPAddress Failed", "Brivex_ChangeIPAddress", dll::kNoAddress);
  } catch (...) {
    // The failure result stands even when the text cannot be built.
  }
  return false;
}
