/*
 * Probes with an unconnected UDP socket and tells descriptor limits from other failures by errno.
 */
#include "platform/descriptors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string DescriptorShortage() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  const int error = errno;
  if (error != EMFILE && error != ENFILE) return {};
  char buffer[128];
  // GNU strerror_r may leave buffer unused, so only its returned pointer counts.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace platform
