// Winsock is started once per process, before the first socket of the library.
#pragma once

namespace platform {

// Starts Winsock on the first call (thread-safe); true when it is usable. It is never
// shut down: sockets of a host's threads may outlive any point the library could pick.
bool WinsockReady();

}  // namespace platform
