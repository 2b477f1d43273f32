// GET /metrics: the gateway's numbers in Prometheus' text format (0.0.4), served by a small
// HTTP server on a thread of its own. Anything else is 404.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "stats.h"

namespace httplib {
class Server;
}

namespace brivex_gateway {

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string EscapeLabelValue(const std::string& value);

// The exposition text for `snapshot`: HELP and TYPE for every family, one sample per module
// (label module) for the per-module families.
std::string MetricsText(const GatewaySnapshot& snapshot);

class MetricsServer {
 public:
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
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace brivex_gateway
