/*
 * Runs the /metrics server as a front, binding at Start and joining its thread at Stop.
 */
#include "metrics_front.h"

#include <utility>

#include "log.h"

namespace brivex_gateway {

namespace {

bool Loopback(const std::string& host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

}  // namespace

MetricsFront::MetricsFront(MetricsConfig config, std::function<GatewaySnapshot()> snapshot)
    : config_(std::move(config)), server_(std::move(snapshot)) {}

bool MetricsFront::Start(CellAccess&, FrontId, std::string* error) {
  if (!server_.Start(config_.host, config_.port, error)) return false;
  Log("metrics at http://" + config_.listen + "/metrics" +
      (Loopback(config_.host) ? "" : " (not loopback: reachable from the network)"));
  return true;
}

// Ignores the time-out: returns once the server's thread has ended.
void MetricsFront::Stop(std::chrono::milliseconds) {
  server_.Stop();
}

}  // namespace brivex_gateway
