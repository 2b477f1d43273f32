// The library's warning box: one line on standard error with caption and text.
// Never blocks.
#pragma once

#include <string>

namespace platform {

// The library's file name as the build makes it, for warnings when the loader cannot say.
extern const char kLibraryFileName[];

void ShowWarning(const std::string& caption, const std::string& text);

}  // namespace platform
