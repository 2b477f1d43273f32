// GET /metrics: the gateway's numbers in Prometheus' text format (0.0.4), served by a small
// HTTP server on a thread of its own. Anything else is 404.
//
// The endpoint may be open to more than the scraper, so what it holds is bounded: at most
// kMaxConnections connections at a time (kWorkers served, the rest waiting for one); one
// more is answered 503 and closed at once, so that idle clients never take the descriptors
// the modules and the broker need. A connection serves one request: it is closed after it,
// or when no byte came for kIdle, or once it has been open kLongest.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "stats.h"

namespace brivex_gateway {

class BoundedServer;

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string EscapeLabelValue(const std::string& value);

// The exposition text for `snapshot`: HELP and TYPE for every family, one sample per module
// (label module) for the per-module families.
std::string MetricsText(const GatewaySnapshot& snapshot);

class MetricsServer {
 public:
  static constexpr size_t kWorkers = 2;
  static constexpr size_t kMaxConnections = 8;
  static constexpr std::chrono::seconds kIdle{2};
  static constexpr std::chrono::seconds kLongest{5};

  // `snapshot` is called on the server's thread for every scrape.
  explicit MetricsServer(std::function<GatewaySnapshot()> snapshot);
  ~MetricsServer();  // stops
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds host:port and starts serving; false with the reason when the address cannot be
  // bound.
  bool Start(const std::string& host, int port, std::string* error);
  void Stop();

 private:
  std::function<GatewaySnapshot()> snapshot_;
  std::unique_ptr<BoundedServer> server_;
  std::thread thread_;
};

}  // namespace brivex_gateway
