/*
 * Appends bytes to a file through a descriptor that AppendFile holds from Open until Close or
 * destruction. A failed Open or Write stores an errno value in error_, which success does not
 * clear; FileErrorText turns such a value into text.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

AppendFile::~AppendFile() {
  Close();
}

bool AppendFile::Open(const std::string& path) {
  Close();
  created_ = false;
  int fd = -1;
  // Two tries: another process may create the file between the open and the creation.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    // Opening without O_CREAT first lets created_ tell a new file from an existing one.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) break;
    fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    created_ = fd >= 0;
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  handle_ = fd;
  return true;
}

bool AppendFile::Write(const std::string& bytes) {
  if (handle_ < 0) {
    error_ = EBADF;
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the data, so the loop continues from done. After a failure,
    // the part already written stays in the file.
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void AppendFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::string FileErrorText(int error) {
  char buffer[128];
  return ::strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace platform
