// Statistics of the intervals between polling replies.
#pragma once

#include <cstddef>
#include <vector>

namespace brivex_cli {

struct IntervalStats {
  size_t count = 0;  // number of intervals (replies - 1)
  double min_ms = 0, median_ms = 0, mean_ms = 0, p99_ms = 0, max_ms = 0;
};

// Median of an even count is the mean of the two middle values; p99 is the nearest
// rank (the smallest value with at least 99 % of the intervals at or below it).
IntervalStats ComputeIntervalStats(std::vector<double> intervals_ms);

}  // namespace brivex_cli
