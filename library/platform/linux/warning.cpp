#include "platform/warning.h"

#include <unistd.h>

namespace platform {

const char kLibraryFileName[] = "libBrivex_DLLInterface.so";

void ShowWarning(const std::string& caption, const std::string& text) {
  // One write, so that lines of concurrent writers do not interleave.
  std::string line = caption + ": warning: " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace platform
