/*
 * Turns successive snapshots of running counters into a periodic JSON report. Tick holds the
 * baseline (time and published count) and decides when a report is due; Json keeps no state and
 * only sums and formats. Tick takes no lock, so its calls must not overlap.
 */
#include "stats.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace brivex_gateway {

StatsReporter::StatsReporter(std::chrono::milliseconds interval) : interval_(interval) {}

std::optional<std::string> StatsReporter::Tick(std::chrono::steady_clock::time_point now,
                                               const GatewaySnapshot& snapshot) {
  if (!started_) {
    started_ = true;
    last_at_ = now;
    last_published_ = snapshot.link.published;
    return std::nullopt;
  }
  if (now - last_at_ < interval_) return std::nullopt;
  // Divides by the time really elapsed, not the nominal interval, so a late call does not inflate
  // the rate: 250 messages in 10.4 s give about 24.04/s.
  const double seconds = std::chrono::duration<double>(now - last_at_).count();
  const double rate = static_cast<double>(snapshot.link.published - last_published_) / seconds;
  // The baseline moves only with a report, so messages seen by early calls count towards the next
  // one.
  last_at_ = now;
  last_published_ = snapshot.link.published;
  return Json(snapshot, rate);
}

std::string StatsReporter::Json(const GatewaySnapshot& snapshot, double published_per_s) {
  uint64_t online = 0, cycles = 0, timeouts = 0, errors = 0, reconnects = 0, foreign = 0;
  for (const auto& [name, stats] : snapshot.modules) {
    // Modules in another status still add their counters below.
    if (stats.status == "online") ++online;
    cycles += stats.cycles;
    timeouts += stats.timeouts;
    errors += stats.errors;
    reconnects += stats.reconnects;
    foreign += stats.outputs_changed_by_others;
  }
  nlohmann::json json;
  json["modules_configured"] = snapshot.modules.size();
  json["modules_online"] = online;
  json["polling_cycles"] = cycles;
  json["timeouts"] = timeouts;
  json["errors"] = errors;
  json["reconnects"] = reconnects;
  json["outputs_changed_by_others"] = foreign;
  json["mqtt_published"] = snapshot.link.published;
  json["mqtt_published_per_s"] = std::round(published_per_s * 100) / 100;
  json["mqtt_reconnects"] = snapshot.link.reconnects;
  json["mqtt_queue"] = snapshot.link.queued;
  json["mqtt_waiting"] = snapshot.link.waiting;
  json["mqtt_dropped"] = snapshot.link.dropped;
  return json.dump();
}

}  // namespace brivex_gateway
