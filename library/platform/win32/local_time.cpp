#include "platform/local_time.h"

#include <windows.h>

namespace platform {

// The user's regional short date and long time, as the control panel sets them.
std::string LocalShortDate() {
  char text[128];
  int n = ::GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, text,
                           static_cast<int>(sizeof text));
  return n > 0 ? std::string(text, static_cast<size_t>(n - 1)) : std::string();
}

std::string LocalLongTime() {
  char text[128];
  int n = ::GetTimeFormatA(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, text,
                           static_cast<int>(sizeof text));
  return n > 0 ? std::string(text, static_cast<size_t>(n - 1)) : std::string();
}

}  // namespace platform
