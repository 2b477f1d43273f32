#include "platform/module_path.h"

#include <windows.h>

namespace platform {
namespace {

// The module (the DLL, or the program it is linked into) that holds this function.
std::optional<std::string> LoaderPath() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&LoaderPath), &module))
    return std::nullopt;
  // The name is cut without an error on old systems when the buffer is short: grow until
  // it fits, up to the longest path Windows knows.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::string path(size, '\0');
    DWORD n = ::GetModuleFileNameA(module, path.data(), size);
    if (n == 0) return std::nullopt;
    if (n < size) {
      path.resize(n);
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LoaderModulePath() {
  return LoaderPath();
}

}  // namespace platform
