// How many cores the process can use: the library runs at most one event loop per core.
#pragma once

#include <cstddef>

namespace platform {

// std::thread::hardware_concurrency (at least 1), and no more than the CPUs the process
// may run on (taskset, a container's cpuset, a job's affinity): loops beyond those would
// only take turns on them. Any thread.
size_t UsableCores();

}  // namespace platform
