// The gateway's own numbers: every module's counters and the broker link's, gathered at
// one moment, for <prefix>/gateway/stats and /metrics.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module_stats.h"
#include "mqtt_link.h"

namespace brivex_gateway {

struct GatewaySnapshot {
  std::vector<std::pair<std::string, ModuleStats>> modules;  // by module name
  LinkStats link;
};

// <prefix>/gateway/stats: sums over the modules, the link's counters, and the messages
// published per second since the previous report. Not retained: it is a time series, and an
// old report left on the broker by a gateway that is gone would look current.
class StatsReporter {
 public:
  explicit StatsReporter(std::chrono::milliseconds interval = std::chrono::seconds(10));
  // The report's payload when one is due at `now` (the first one an interval after the
  // first call), else nullopt.
  std::optional<std::string> Tick(std::chrono::steady_clock::time_point now,
                                  const GatewaySnapshot& snapshot);

  // The payload for `snapshot`, `published_per_s` being the rate over the last interval.
  static std::string Json(const GatewaySnapshot& snapshot, double published_per_s);

 private:
  const std::chrono::milliseconds interval_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_at_;
  uint64_t last_published_ = 0;
};

}  // namespace brivex_gateway
