// What the tests of the exported interface share: the last error text as a string.
#pragma once

#include <string>

#include "Brivex_DLLInterface.h"

inline std::string LastError() {
  char buffer[512];
  int32_t length = sizeof buffer;
  _Brivex_GetLastError(buffer, &length);
  return std::string(buffer, static_cast<size_t>(length));
}

inline std::string NullHandleMessage(const std::string& name) {
  return "Pointer on ethernet communication not valid. ComID = NULL\t(" + name + ")";
}

inline std::string UnknownHandleMessage(const std::string& name) {
  return "Pointer on ethernet communication not valid. ComID unknown\t(" + name + ")";
}
