// The running gateway: the cells its configuration names (core/cell_set.h), the fronts
// that present them (front.h), the broker link the MQTT fronts share, and the application
// of a new configuration in place. main() owns the process (arguments, signals, systemd);
// this class owns what the configuration describes.
//
// Fronts, built from the configuration in this order (started in it, stopped in reverse):
//   homeassistant  [homeassistant] discovery (fronts/discovery_front.h)
//   metrics        with [metrics]: GET /metrics (fronts/metrics_front.h)
//   mqtt           the plain topics and commands (fronts/mqtt_front.h); it starts the link
//   sparkplug      with [sparkplug]: the Sparkplug B edge node, on a broker session of its
//                  own (fronts/sparkplug_front.h)
//
// Threads: Start, Reload and Stop are called from one thread (main's).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "core/cell_set.h"
#include "core/event_hub.h"
#include "front.h"
#include "mqtt_link.h"
#include "stats.h"

namespace brivex_gateway {

class Gateway {
 public:
  // `password`: the broker password, already read from mqtt.password_file.
  Gateway(const Config& config, const std::string& password);
  ~Gateway();  // stops, when Stop was not called
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts the fronts (the link connects in the background: a broker that is down is
  // retried) and every module. False with the reason when a front could not start (the
  // metrics address cannot be bound, the broker client could not be set up).
  bool Start(std::string* error);

  // What a reload did, by module name.
  struct ReloadResult {
    std::vector<std::string> added, removed, changed, unchanged;
    bool mqtt_changed = false;  // logged; the link keeps the settings it started with
  };
  // Applies `config`: unchanged modules keep their connection and publish nothing;
  // removed ones go offline ("removed from the configuration") and their other retained
  // topics are cleared; changed ones restart with the new configuration; added ones start.
  // The [mqtt] section is not applied (a new link would drop every module's session): a
  // difference is logged as needing a restart; [sparkplug] likewise (a new node would be
  // a new session). [homeassistant] and [metrics] are not applied either.
  ReloadResult Reload(const Config& config);

  // Stops every module (their commands answered), delivers their last events, and stops
  // the fronts: the MQTT front publishes every module and the gateway offline and waits
  // (at most `timeout`) for the broker to have them.
  void Stop(std::chrono::milliseconds timeout);

  // The link thread's last turn round its loop (for the service watchdog).
  std::chrono::steady_clock::time_point LastBeat() const { return link_.LastBeat(); }

  // The configuration in force (its [mqtt] section is the one the gateway started with).
  const Config& config() const { return config_; }
  const std::string& prefix() const { return config_.mqtt.prefix; }
  MqttLink& link() { return link_; }

  // Every module's counters and the link's, at one moment.
  GatewaySnapshot Snapshot() const;

 private:
  Config config_;
  MqttLink link_;
  EventHub hub_;
  CellSet cells_;
  std::vector<std::unique_ptr<Front>> fronts_;
  std::vector<FrontId> ids_;
  std::string bdseq_path_;  // with [sparkplug]
  size_t started_fronts_ = 0;
  bool stopped_ = false;
};

}  // namespace brivex_gateway
