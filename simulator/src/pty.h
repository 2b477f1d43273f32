// A pseudo-terminal standing for the module's RS-232 line: bytes from bridge clients are
// written to the master side; a serial program opens the slave path.
#pragma once

#include <string>

#include "sockets.h"

namespace brivex::sim {

struct Pty {
  Fd master;
  Fd slave;  // kept open so the master does not report a hang-up while no program has it
  std::string path;
};

// A raw-mode pseudo-terminal, non-blocking on the master side; false with *error on failure.
bool OpenPty(Pty* pty, std::string* error);

}  // namespace brivex::sim
