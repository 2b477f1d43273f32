// The two library-wide exports: version text and last error text.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/export_support.h"
#include "Dll_interface/reporting.h"
#include "Globalfunctions/error_log.h"

namespace {

constexpr char kVersionText[] = "Brivex_DLLInterface_v2.00_021111";

// The length pointer is dereferenced by the copy rule: refuse null instead of crashing.
bool LengthPointerValid(const int32_t* length, const char* name) {
  if (length != nullptr) return true;
  dll::Report("Pointer on length of buffer = NULL", name, dll::kNoAddress);
  return false;
}

}  // namespace

// Both are void to the host; the guard's result only marks whether the body finished.
extern "C" BRIVEX_API void _Brivex_VersionDLL(char* Buffer, int32_t* Length) {
  (void)dll::Guarded("Brivex_VersionDLL", false, [&] {
    if (Buffer == nullptr) {
      dll::Report("Pointer on buffer to get Version = NULL", "Brivex_VersionDLL", dll::kNoAddress);
      return false;
    }
    if (!LengthPointerValid(Length, "Brivex_VersionDLL")) return false;
    dll::CopyText(kVersionText, Buffer, Length);
    return true;
  });
}

extern "C" BRIVEX_API void _Brivex_GetLastError(char* Buffer, int32_t* Length) {
  (void)dll::Guarded("Brivex_GetLastError", false, [&] {
    if (Buffer == nullptr) {
      dll::Report("Pointer on buffer to get Last Error = NULL", "Brivex_GetLastError",
                  dll::kNoAddress);
      return false;
    }
    if (!LengthPointerValid(Length, "Brivex_GetLastError")) return false;
    dll::CopyText(LastErrorText(), Buffer, Length);
    return true;
  });
}
