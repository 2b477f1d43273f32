// The library's warning box: one line on standard error with caption and text.
// Never blocks.
#pragma once

#include <string>

namespace platform {

void ShowWarning(const std::string& caption, const std::string& text);

}  // namespace platform
