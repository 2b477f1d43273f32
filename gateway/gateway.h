// The running gateway: one broker link, one bridge per configured module, and the routing of
// command topics to them. main() owns the process (arguments, signals, systemd); this class
// owns what the configuration describes, and applies a new configuration in place.
//
// Threads: Start, Reload and Stop are called from one thread (main's). Commands arrive on
// the link's thread and are routed under modules_mutex_, so that a command never reaches a
// bridge that a reload is taking down.
//
// <prefix>/gateway/modules (retained) lists the modules whose topics this gateway holds
// retained on the broker and which value topics each has, under the gateway's client id:
//   {"client_id":"brivex-gateway","modules":{"press1":{"state":true,"di":true,"do":true,
//    "ai":[0,3]},"oven":{}}}
// ("oven": taken out by a reload, only its status left). Read back at each broker
// connection, it names what nobody polls any more: the modules taken out of the file while
// the gateway was stopped, the channels an entry no longer publishes. Those topics are
// cleared. A list under another client id (another gateway on the same prefix) is left
// alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "module_bridge.h"
#include "mqtt_link.h"

namespace brivex_gateway {

// The topics one module has retained on the broker besides its status and status/reason.
struct HeldTopics {
  bool state = false, di = false, dout = false;
  uint16_t ai = 0;  // bit n: ai/<n>
};

class Gateway {
 public:
  // `password`: the broker password, already read from mqtt.password_file.
  Gateway(const Config& config, const std::string& password);
  ~Gateway();  // stops, when Stop was not called
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Connects (in the background: a broker that is down is retried) and starts every
  // module. False with the reason when the client could not be set up.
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
  // difference is logged as needing a restart.
  ReloadResult Reload(const Config& config);

  // Publishes every module and the gateway offline, waits (at most `timeout`) for the
  // broker to have them, and ends every thread.
  void Stop(std::chrono::milliseconds timeout);

  // The link thread's last turn round its loop (for the service watchdog).
  std::chrono::steady_clock::time_point LastBeat() const { return link_.LastBeat(); }

  // The configuration in force (its [mqtt] section is the one the gateway started with).
  const Config& config() const { return config_; }
  const std::string& prefix() const { return prefix_; }
  MqttLink& link() { return link_; }

  // Called on the thread of Start and Reload after modules started (first start, added,
  // or restarted with a changed configuration: `started` holds their new configuration)
  // or went (`removed`, by name). For what follows the set of modules (discovery
  // messages, metrics).
  using ModulesChanged = std::function<void(const std::vector<ModuleConfig>& started,
                                            const std::vector<std::string>& removed)>;
  void SetOnModulesChanged(ModulesChanged hook) { on_modules_changed_ = std::move(hook); }

  // Called on the thread of Start and Reload for each bridge just before it starts: for
  // callbacks that must be in place before its threads run (identity).
  using BridgeStarting = std::function<void(ModuleBridge&, const ModuleConfig&)>;
  void SetOnBridgeStarting(BridgeStarting hook) { on_bridge_starting_ = std::move(hook); }

  // Calls `visit` for each running bridge, under the lock that reloads take.
  void ForEachModule(const std::function<void(const ModuleBridge&)>& visit) const;

  // "<prefix>/gateway/modules".
  const std::string& IndexTopic() const { return index_topic_; }

 private:
  void Dispatch(const std::string& topic, const std::string& payload);
  // The index the broker held before this connection (on the link's thread).
  void OnIndex(const std::string& payload);
  // With held_mutex_ held.
  void PublishIndexLocked();

  Config config_;
  const std::string prefix_;
  const std::string status_topic_;  // <prefix>/gateway/status
  const std::string index_topic_;   // <prefix>/gateway/modules
  const std::string client_id_;     // the owner named in the index
  MqttLink link_;
  ModulesChanged on_modules_changed_;
  BridgeStarting on_bridge_starting_;
  bool stopped_ = false;

  mutable std::mutex modules_mutex_;
  std::map<std::string, std::unique_ptr<ModuleBridge>> modules_;
  std::set<std::string> restarting_;  // changed modules between their old and new bridge

  // The modules with retained topics of ours, as the index lists them. Its own lock: the
  // link's thread reads it while a reload may wait for bridges.
  std::mutex held_mutex_;
  std::map<std::string, HeldTopics> held_;
};

}  // namespace brivex_gateway
