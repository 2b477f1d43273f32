#include "platform/warning.h"

#include <windows.h>

namespace platform {

const char kLibraryFileName[] = "Brivex_DLLInterface.dll";

void ShowWarning(const std::string& caption, const std::string& text) {
  // Never a modal box: it would stop the calling thread (often one of the library's)
  // until someone clicks. The debugger's output and the console, when there is one.
  std::string line = caption + ": warning: " + text + "\r\n";
  ::OutputDebugStringA(line.c_str());
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  // One write, so that lines of concurrent writers do not interleave.
  ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace platform
