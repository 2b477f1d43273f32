// Prometheus metrics as a front (metrics.h): GET /metrics reads the cells' and the broker
// link's numbers at each scrape. It takes no events.
#pragma once

#include <functional>
#include <string>

#include "config.h"
#include "front.h"
#include "metrics.h"

namespace brivex_gateway {

class MetricsFront : public Front {
 public:
  MetricsFront(MetricsConfig config, std::function<GatewaySnapshot()> snapshot);

  std::string Name() const override { return "metrics"; }
  bool WantsEvents() const override { return false; }
  // Binds the address: one that cannot be bound stops the gateway's start.
  bool Start(CellAccess& cells, FrontId id, std::string* error) override;
  void OnEvent(const CellEvent&) override {}
  void OnResync() override {}
  void Stop(std::chrono::milliseconds) override;

 private:
  const MetricsConfig config_;
  MetricsServer server_;
};

}  // namespace brivex_gateway
