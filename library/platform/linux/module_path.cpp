/*
 * Finds the file of the module holding this code by asking the dynamic linker which object
 * contains LoaderPath's own address. Names that are neither absolute nor resolvable fall back to
 * the running executable's path.
 */
#include "platform/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform {
namespace {

std::optional<std::string> LoaderPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&LoaderPath), &info) == 0 || info.dli_fname == nullptr)
    return std::nullopt;
  std::string name = info.dli_fname;
  if (!name.empty() && name.front() == '/') return name;
  // A relative name (or the program itself): resolve it to a full path.
  char resolved[PATH_MAX];
  if (!name.empty() && name.find('/') != std::string::npos && ::realpath(name.c_str(), resolved))
    return std::string(resolved);
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
  if (n <= 0) return std::nullopt;
  return std::string(resolved, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> LoaderModulePath() {
  return LoaderPath();
}

}  // namespace platform
