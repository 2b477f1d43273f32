// Whether the process (or the system) has run out of descriptors for sockets and files.
#pragma once

#include <string>

namespace platform {

// The system's text for the shortage ("Too many open files"), or empty when a descriptor
// can be had. Probes by making one and letting it go; any thread.
std::string DescriptorShortage();

}  // namespace platform
