// The tests' replacement of the module path lookup, around each backend's own.
#include "platform/module_path.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& LookupMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<std::optional<std::string>()>& LookupOverride() {
  static std::function<std::optional<std::string>()> lookup;
  return lookup;
}

}  // namespace

std::optional<std::string> ModuleFilePath() {
  {
    std::lock_guard lock(LookupMutex());
    if (LookupOverride()) return LookupOverride()();
  }
  return LoaderModulePath();
}

void SetModulePathLookupForTesting(std::function<std::optional<std::string>()> lookup) {
  std::lock_guard lock(LookupMutex());
  LookupOverride() = std::move(lookup);
}

}  // namespace platform
