#include "platform/local_time.h"

#include <locale.h>
#include <time.h>

namespace platform {
namespace {

// The user's regional settings (LC_TIME from the environment), kept apart from the
// process's global locale, which the host owns.
locale_t UserLocale() {
  static locale_t locale = [] {
    locale_t l = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

std::string Format(const char* format) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[128];
  size_t n = ::strftime_l(text, sizeof(text), format, &local, UserLocale());
  return std::string(text, n);
}

}  // namespace

std::string LocalShortDate() {
  return Format("%x");
}
std::string LocalLongTime() {
  return Format("%X");
}

}  // namespace platform
