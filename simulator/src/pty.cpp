/*
 * Opens a pseudo-terminal pair, switches it to raw mode and hands both ends and the slave's path
 * to the caller.
 */
#include "pty.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brivex::sim {

bool OpenPty(Pty* pty, std::string* error) {
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  // The slave cannot be opened until grantpt and unlockpt have succeeded.
  if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(master.get(), name, sizeof name) != 0) {
    *error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  Fd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios tio{};
  if (!slave.valid() || tcgetattr(slave.get(), &tio) != 0) {
    *error = std::string("pseudo-terminal slave: ") + std::strerror(errno);
    return false;
  }
  cfmakeraw(&tio);  // bytes pass unchanged, as on a serial line
  tcsetattr(slave.get(), TCSANOW, &tio);
  // *pty is filled only here, so a failure above leaves it as it was.
  pty->master = std::move(master);
  pty->slave = std::move(slave);
  pty->path = name;
  return true;
}

}  // namespace brivex::sim
