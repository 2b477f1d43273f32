// Home Assistant's MQTT discovery: one retained config message per channel the gateway
// publishes, so that the modules show up as devices without any set-up on that side.
//
//   <ha>/binary_sensor/<node>/di_<n>/config   digital input n (state di/<n>)
//   <ha>/switch/<node>/do_<n>/config          commandable output n (state do/<n>,
//                                             command do/<n>/set)
//   <ha>/binary_sensor/<node>/do_<n>/config   output n that is not commandable
//   <ha>/sensor/<node>/ai_<n>/config          analog input n, volts
//
// <node> is the gateway's prefix and the module's name, '/' made '_': unique per gateway
// and module, and stable across renames of channels. Each entity is available only while
// both the gateway and its module say "online".
//
// The messages are retained and go through the link's retained cache, so a broker
// connection (a restart of the broker included) gets them once, with everything else; an
// "online" on <ha>/status (Home Assistant started) gets them published again.
//
// <prefix>/gateway/discovery (retained) lists every config topic announced. Read back from
// the broker at connection, it names the configs of modules that left the configuration
// while the gateway was stopped (or of all of them, discovery being off now): those are
// cleared.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "module_stats.h"

namespace brivex_gateway {

class MqttLink;

struct DiscoveryMessage {
  std::string topic, payload;
  bool operator==(const DiscoveryMessage&) const = default;
};

// Seconds after which Home Assistant shows an analog input as unavailable when no value
// came: three max intervals, at least 30 s, so that one late value is not an outage.
int ExpireAfterSeconds(const AnalogRule& rule);

// "<prefix>_<module>" with every character that is not a letter, digit, '_' or '-' made '_'.
std::string DiscoveryNodeId(const std::string& prefix, const std::string& module);

// The config messages for one module's channels, in channel order (di, do, ai).
std::vector<DiscoveryMessage> DiscoveryMessages(const HomeAssistantConfig& ha,
                                                const std::string& prefix,
                                                const ModuleConfig& module,
                                                const ModuleIdentity& identity);

// Keeps what was announced per module, to announce it again and to take it back.
// Thread-safe: called from the link's thread (<ha>/status) and the modules' threads
// (identity).
class Discovery {
 public:
  Discovery(HomeAssistantConfig ha, std::string prefix, MqttLink* link);

  bool Enabled() const { return ha_.discovery; }
  // "<ha>/status", the topic to subscribe to.
  std::string StatusTopic() const { return ha_.prefix + "/status"; }
  // "<prefix>/gateway/discovery", the index of the config topics announced.
  std::string IndexTopic() const { return prefix_ + "/gateway/discovery"; }

  // Publishes the module's configs (nothing when discovery is off): an unknown identity
  // keeps the one announced before. The ones that changed since the
  // last call, and an empty retained message for channels announced before and no longer published.
  void Announce(const ModuleConfig& module, const ModuleIdentity& identity);
  // Takes the module's entities out of Home Assistant (empty retained messages), for a
  // module that left the configuration.
  void Remove(const std::string& module);
  // Publishes every kept config again.
  void AnnounceAll();
  // A message on StatusTopic(): "online" announces everything again.
  void OnStatus(const std::string& payload);
  // The index the broker held before this connection: its topics no longer announced are
  // cleared.
  void OnIndex(const std::string& payload);

 private:
  void PublishIndexLocked();

  const HomeAssistantConfig ha_;
  const std::string prefix_;
  MqttLink* const link_;
  std::mutex mutex_;
  std::map<std::string, std::vector<DiscoveryMessage>> announced_;  // by module name
  std::map<std::string, ModuleIdentity> identities_;
};

}  // namespace brivex_gateway
