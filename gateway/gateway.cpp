/*
 * Builds the fronts, connects them to the cells through the event hub, and runs start, reload and
 * stop in a fixed order. Cells report into the hub, which delivers to the fronts; fronts send
 * commands back through the cell set they receive at Start. The discovery and MQTT fronts share
 * one broker link, so ending that link falls to the MQTT front if it started and to Stop
 * otherwise.
 */
#include "gateway.h"

#include <cstdlib>

#include "fronts/discovery_front.h"
#include "fronts/metrics_front.h"
#include "fronts/mqtt_front.h"
#include "fronts/sparkplug_front.h"
#include "log.h"

namespace brivex_gateway {

namespace {

// Joins with ", ": "oven" and "press1" give "oven, press1". An empty list gives empty text, so
// Reload leaves out the parentheses for it.
std::string Names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

// The fronts keep pointers to link_ and to this gateway. fronts_ is declared after link_, hub_ and
// cells_, so the fronts are destroyed before what they point to.
Gateway::Gateway(const Config& config, const std::string& password)
    : config_(config),
      link_(config.mqtt, password, config.mqtt.prefix + "/gateway/status", "offline"),
      cells_(&hub_) {
  // The table of fronts. Off, discovery still clears the configs a previous run left.
  fronts_.push_back(
      std::make_unique<DiscoveryFront>(config_.homeassistant, config_.mqtt.prefix, &link_));
  // Before anything connects: an address that cannot be bound stops the start.
  if (config_.metrics.enabled)
    fronts_.push_back(
        std::make_unique<MetricsFront>(config_.metrics, [this] { return Snapshot(); }));
  fronts_.push_back(std::make_unique<MqttFront>(config_, &link_));
  if (config_.sparkplug) {
    // systemd's StateDirectory= sets STATE_DIRECTORY; the path is logged, since the bdSeq a
    // host expects after a restart depends on the file being found again.
    bdseq_path_ = BdSeqPath(*config_.sparkplug, config_.file, std::getenv("STATE_DIRECTORY"));
    fronts_.push_back(std::make_unique<SparkplugFront>(config_.mqtt, password, *config_.sparkplug,
                                                       BRIVEX_GATEWAY_VERSION, bdseq_path_));
  }
  // ids_[n] belongs to fronts_[n], and Start pairs them by index, so both lists must keep the same
  // order.
  for (auto& front : fronts_) ids_.push_back(hub_.Add(front.get()));
}

Gateway::~Gateway() {
  if (!stopped_) Stop(std::chrono::seconds(2));
}

bool Gateway::Start(std::string* error) {
  // The count moves on only after a successful start. If the second front fails it stays at 1, and
  // Stop then stops only the first.
  for (; started_fronts_ < fronts_.size(); ++started_fronts_) {
    Front& front = *fronts_[started_fronts_];
    if (!front.Start(cells_, ids_[started_fronts_], error)) return false;
  }
  // The fronts come first, then the hub, then the cells, so a module's first event finds its
  // receivers started.
  hub_.Start();
  cells_.Start(config_.modules);
  Log("started: " + std::to_string(config_.modules.size()) + " module(s), broker " +
      config_.mqtt.host + ":" + std::to_string(config_.mqtt.port) +
      (config_.sparkplug ? ", sparkplug node " + config_.sparkplug->group_id + "/" +
                               config_.sparkplug->edge_node_id + " (bdSeq in " + bdseq_path_ + ")"
                         : ""));
  return true;
}

Gateway::ReloadResult Gateway::Reload(const Config& config) {
  ReloadResult result;
  result.mqtt_changed = !(config.mqtt == config_.mqtt);
  if (result.mqtt_changed)
    Log("reload: [mqtt] changed; restart the gateway to apply it (the broker link keeps its "
        "settings)");
  const CellSet::Change change = cells_.Apply(config.modules);
  result.added = change.added;
  result.removed = change.removed;
  result.changed = change.changed;
  result.unchanged = change.unchanged;

  const bool sparkplug_changed = !(config.sparkplug == config_.sparkplug);
  if (sparkplug_changed)
    Log("reload: [sparkplug] changed; restart the gateway to apply it (the node keeps its "
        "settings)");
  // The running settings survive the assignment below, so a later reload compares against what is
  // really in use: the same edited file logs the restart notice again, and the old values restored
  // log nothing.
  const MqttConfig mqtt = config_.mqtt;
  const std::optional<SparkplugConfig> sparkplug = config_.sparkplug;
  config_ = config;
  config_.mqtt = mqtt;
  config_.sparkplug = sparkplug;

  Log("reloaded: " + std::to_string(result.added.size()) + " added" +
      (result.added.empty() ? "" : " (" + Names(result.added) + ")") + ", " +
      std::to_string(result.removed.size()) + " removed" +
      (result.removed.empty() ? "" : " (" + Names(result.removed) + ")") + ", " +
      std::to_string(result.changed.size()) + " changed" +
      (result.changed.empty() ? "" : " (" + Names(result.changed) + ")") + ", " +
      std::to_string(result.unchanged.size()) + " unchanged");
  return result;
}

void Gateway::Stop(std::chrono::milliseconds timeout) {
  if (stopped_) return;
  stopped_ = true;
  cells_.BeginStop();
  // Every front gets the cells' last events (the commands answered) before its goodbyes.
  hub_.Stop();
  // Reverse order of starting: with three started it visits 2, 1, 0, and with none the body never
  // runs.
  for (size_t n = started_fronts_; n-- > 0;) fronts_[n]->Stop(timeout);
  // A front that never started still owns the link's end.
  bool mqtt_started = false;
  for (size_t n = 0; n < started_fronts_; ++n)
    mqtt_started = mqtt_started || fronts_[n]->Name() == "mqtt";
  if (!mqtt_started) link_.Finish({}, std::chrono::milliseconds(0));
  cells_.Join();
}

GatewaySnapshot Gateway::Snapshot() const {
  GatewaySnapshot taken;
  taken.modules = cells_.Stats();
  taken.link = link_.Stats();
  return taken;
}

}  // namespace brivex_gateway
