/*
 * Sorts its own copy of the intervals and reads the order statistics and the mean from it; empty
 * input gives all zeros.
 */
#include "stats.h"

#include <algorithm>
#include <numeric>

namespace brivex_cli {

IntervalStats ComputeIntervalStats(std::vector<double> intervals_ms) {
  IntervalStats stats;
  stats.count = intervals_ms.size();
  if (intervals_ms.empty()) return stats;
  std::sort(intervals_ms.begin(), intervals_ms.end());
  size_t n = intervals_ms.size();
  stats.min_ms = intervals_ms.front();
  stats.max_ms = intervals_ms.back();
  stats.mean_ms =
      std::accumulate(intervals_ms.begin(), intervals_ms.end(), 0.0) / static_cast<double>(n);
  stats.median_ms =
      n % 2 ? intervals_ms[n / 2] : (intervals_ms[n / 2 - 1] + intervals_ms[n / 2]) / 2.0;
  // Nearest rank ceil(0.99 n), computed in integers to avoid rounding surprises.
  size_t rank = (99 * n + 99) / 100;
  // rank counts from 1: 200 intervals give 19899 / 100 = 198, so index 197; below 100 intervals it
  // is the maximum.
  stats.p99_ms = intervals_ms[rank - 1];
  return stats;
}

}  // namespace brivex_cli
