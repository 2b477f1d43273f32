// Where the library's own file lies, as the system's loader knows it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// Full path of the file that holds this code (the shared library, or the program
// when the code is linked in statically); nullopt when it cannot be found.
std::optional<std::string> ModuleFilePath();

// Tests replace the lookup (for instance to make it fail); an empty function restores it.
void SetModulePathLookupForTesting(std::function<std::optional<std::string>()> lookup);

// The system's own lookup, which each backend provides; ModuleFilePath adds the tests'
// replacement around it.
std::optional<std::string> LoaderModulePath();

}  // namespace platform
