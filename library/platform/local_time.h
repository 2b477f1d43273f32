// Date and time texts in the user's regional short-date and long-time forms, without
// touching the process's global locale.
#pragma once

#include <string>

namespace platform {

std::string LocalShortDate();
std::string LocalLongTime();

}  // namespace platform
