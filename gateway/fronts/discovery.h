// Home Assistant's MQTT discovery: one retained config message per channel the gateway
// publishes, so that the modules show up as devices without any set-up on that side.
//
//   <ha>/binary_sensor/<node>/di_<n>/config   digital input n (state di/<n>)
//   <ha>/switch/<node>/do_<n>/config          commandable output n (state do/<n>,
//                                             command do/<n>/set)
//   <ha>/binary_sensor/<node>/do_<n>/config   output n that is not commandable
//   <ha>/sensor/<node>/ai_<n>/config          analog input n, volts
//
// <node> (DiscoveryNodeId) stands for the gateway's prefix and the module's name, one to
// one: two gateways with different prefixes never share a node, and renaming a channel
// never moves it. Each entity is available only while both the gateway and its module say
// "online".
//
// The messages are retained and go through the link's retained cache, so a broker
// connection (a restart of the broker included) gets them once, with everything else; an
// "online" on <ha>/status (Home Assistant started) gets them published again, at most once
// per re-announce gap.
//
// <prefix>/gateway/discovery (retained) lists every config topic announced. Read back from
// the broker at connection, it names the configs of modules that left the configuration
// while the gateway was stopped (or of all of them, discovery being off now): those are
// cleared, and only those that are config topics of this gateway's (OwnConfigTopic), since
// anybody may have written the list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// The node id of a module (its name: letters, digits, '_' and '-'): "<prefix>_<module>"
// for a prefix of letters, digits and '-'. Any other prefix gives "_<escaped>_<module>",
// the prefix's letters and digits as they are, '-' as "--" and every other byte as '-' and
// two lower-case hex digits ("site/cell2" gives "_site-2fcell2_<module>"). One to one:
// the first '_' after the start ends the prefix, and the escapes read back.
std::string DiscoveryNodeId(const std::string& prefix, const std::string& module);

// Whether `topic` is a config topic this gateway may have announced: under ha.prefix, a
// component and object of a channel, and the node of some module name of `prefix`.
bool OwnConfigTopic(const HomeAssistantConfig& ha, const std::string& prefix,
                    const std::string& topic);

// Home Assistant's "online" re-announces everything at most this often.
inline constexpr std::chrono::milliseconds kReannounceGap{5000};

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
  // With discovery on, a thread of its own sends the re-announce an "online" within the
  // gap asked for.
  Discovery(HomeAssistantConfig ha, std::string prefix, MqttLink* link,
            std::chrono::milliseconds reannounce_gap = kReannounceGap);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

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
  // A message on StatusTopic(): "online" announces everything again, at once when the last
  // time was a gap ago or more, otherwise once when the gap is over (however many came).
  void OnStatus(const std::string& payload);
  // The index the broker held before this connection: its topics no longer announced are
  // cleared.
  void OnIndex(const std::string& payload);

 private:
  void PublishIndexLocked();
  void AnnounceAllLocked();
  void Deferred();  // the timer thread

  const HomeAssistantConfig ha_;
  const std::string prefix_;
  MqttLink* const link_;
  const std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::vector<DiscoveryMessage>> announced_;  // by module name
  std::map<std::string, ModuleIdentity> identities_;
  std::optional<std::chrono::steady_clock::time_point> last_all_;  // the last AnnounceAll
  bool pending_ = false;  // an "online" came within the gap: announce at its end
  bool ending_ = false;
  std::thread timer_;
};

}  // namespace brivex_gateway
