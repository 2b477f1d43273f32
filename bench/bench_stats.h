// Median, 99th percentile and maximum of a set of samples, any percentile, and the list
// of counts a benchmark is told to run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace bench {

struct Summary {
  double median = 0;
  double p99 = 0;
  double max = 0;
};

inline Summary Summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99 = samples[std::max<size_t>(rank, 1) - 1];
  s.max = samples.back();
  return s;
}

// The value below which `fraction` of the samples lie (nearest rank).
inline double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
}

// "16,64,256": at most 16 counts, each 1 to `max`; false on anything else.
inline bool ParseCounts(const char* text, long max, std::vector<int>* counts) {
  counts->clear();
  for (const char* p = text; *p != '\0' && counts->size() < 16;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n < 1 || n > max || (*end != ',' && *end != '\0')) return false;
    counts->push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return !counts->empty();
}

}  // namespace bench
