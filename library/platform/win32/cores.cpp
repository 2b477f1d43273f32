#include "platform/cores.h"

#include <windows.h>

#include <bitset>
#include <thread>

namespace platform {

size_t UsableCores() {
  size_t cores = std::thread::hardware_concurrency();
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    const size_t count = std::bitset<sizeof(DWORD_PTR) * 8>(process).count();
    if (count < cores) cores = count;
  }
  return cores < 1 ? 1 : cores;
}

}  // namespace platform
