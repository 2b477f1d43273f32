// The time a system wait is given on the way to a deadline. System waits take whole
// milliseconds (or coarser); a time left rounded down ends the wait before the deadline,
// and its last fraction of a millisecond becomes a run of zero-time waits that a fast
// machine finishes long before the deadline comes. Rounded up, a wait never ends early:
// at worst it ends under a millisecond late.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace platform {

// Whole milliseconds until `deadline`, rounded up; 0 once it has passed.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline,
                             std::chrono::steady_clock::time_point now) {
  const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  return MillisecondsUntil(deadline, std::chrono::steady_clock::now());
}

}  // namespace platform
