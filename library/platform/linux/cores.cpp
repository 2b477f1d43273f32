/*
 * Caps the hardware thread count at the size of the calling thread's affinity mask, when that can
 * be read.
 */
#include "platform/cores.h"

#include <sched.h>

#include <thread>

namespace platform {

size_t UsableCores() {
  size_t cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0 && static_cast<size_t>(count) < cores) cores = static_cast<size_t>(count);
  }
  // An unknown hardware count is 0, and the mask never raises it.
  return cores < 1 ? 1 : cores;
}

}  // namespace platform
