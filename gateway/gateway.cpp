#include "gateway.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "bridge_runtime.h"
#include "log.h"

namespace brivex_gateway {

namespace {

// The retained value topics a module's bridge may publish under "<prefix>/<module>/" with
// this configuration (status and its reason aside).
std::set<std::string> ValueTopics(const ModuleConfig& module) {
  std::set<std::string> topics{"state"};
  for (int n = 0; n < 16; ++n) {
    if (module.digital_inputs) topics.insert("di/" + std::to_string(n));
    if (module.digital_outputs) topics.insert("do/" + std::to_string(n));
    if ((module.analog_inputs >> n) & 1) topics.insert("ai/" + std::to_string(n));
  }
  return topics;
}

HeldTopics HeldBy(const ModuleConfig& module) {
  return {true, module.digital_inputs, module.digital_outputs, module.analog_inputs};
}

// Every retained topic under "<prefix>/<module>/" that `held` stands for.
std::set<std::string> Topics(const HeldTopics& held) {
  std::set<std::string> topics{"status", "status/reason"};
  if (held.state) topics.insert("state");
  for (int n = 0; n < 16; ++n) {
    if (held.di) topics.insert("di/" + std::to_string(n));
    if (held.dout) topics.insert("do/" + std::to_string(n));
    if ((held.ai >> n) & 1) topics.insert("ai/" + std::to_string(n));
  }
  return topics;
}

nlohmann::json ToJson(const HeldTopics& held) {
  nlohmann::json entry = nlohmann::json::object();
  if (held.state) entry["state"] = true;
  if (held.di) entry["di"] = true;
  if (held.dout) entry["do"] = true;
  if (held.ai != 0) {
    entry["ai"] = nlohmann::json::array();
    for (int n = 0; n < 16; ++n)
      if ((held.ai >> n) & 1) entry["ai"].push_back(n);
  }
  return entry;
}

// An entry read from the broker: anyone may have written it, so whatever is not what
// ToJson writes counts for nothing.
HeldTopics FromJson(const nlohmann::json& entry) {
  HeldTopics held;
  if (!entry.is_object()) return held;
  auto flag = [&entry](const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
  };
  held.state = flag("state");
  held.di = flag("di");
  held.dout = flag("do");
  const auto ai = entry.find("ai");
  if (ai != entry.end() && ai->is_array())
    for (const nlohmann::json& n : *ai)
      if (n.is_number_unsigned() && n.get<uint64_t>() < 16)
        held.ai = static_cast<uint16_t>(held.ai | (1u << n.get<uint64_t>()));
  return held;
}

// What the configuration accepts as a module name: one topic level of ours, never the
// gateway's own.
bool ModuleName(const std::string& name) {
  if (name.empty() || name == "gateway") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string Names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

Gateway::Gateway(const Config& config, const std::string& password)
    : config_(config),
      prefix_(config.mqtt.prefix),
      status_topic_(prefix_ + "/gateway/status"),
      index_topic_(prefix_ + "/gateway/modules"),
      client_id_(config.mqtt.client_id),
      link_(config.mqtt, password, status_topic_, "offline") {
  for (const ModuleConfig& module : config_.modules)
    modules_[module.name] = std::make_unique<ModuleBridge>(module, prefix_, &link_);
  link_.SetSubscriptions(
      {prefix_ + "/+/+/set", prefix_ + "/+/+/+/set"},
      [this](const std::string& topic, const std::string& payload) { Dispatch(topic, payload); });
  link_.SetRetainedWatch(
      index_topic_, [this](const std::string&, const std::string& payload) { OnIndex(payload); });
}

Gateway::~Gateway() {
  if (!stopped_) Stop(std::chrono::seconds(2));
}

bool Gateway::Start(std::string* error) {
  link_.Publish(status_topic_, "online", true);
  {
    std::lock_guard lock(held_mutex_);
    for (const ModuleConfig& module : config_.modules) held_[module.name] = HeldBy(module);
    PublishIndexLocked();
  }
  if (!link_.Start(error)) return false;
  {
    std::lock_guard lock(modules_mutex_);
    for (const ModuleConfig& module_config : config_.modules) {
      ModuleBridge& module = *modules_.at(module_config.name);
      if (on_bridge_starting_) on_bridge_starting_(module, module_config);
      module.Start();
    }
  }
  Log("started: " + std::to_string(config_.modules.size()) + " module(s), broker " +
      config_.mqtt.host + ":" + std::to_string(config_.mqtt.port));
  if (on_modules_changed_) on_modules_changed_(config_.modules, {});
  return true;
}

void Gateway::Dispatch(const std::string& topic, const std::string& payload) {
  // "<prefix>/<module>/<rest>"
  const std::string rest = topic.substr(prefix_.size() + 1);
  const size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  std::lock_guard lock(modules_mutex_);
  auto it = modules_.find(name);
  if (it != modules_.end()) {
    // Only checks and queues: the link's thread is not held.
    it->second->Command(rest.substr(slash + 1), payload);
  } else if (restarting_.count(name) != 0) {
    // Refused rather than dropped: whoever sent it waits for a result.
    const std::string error = kStopRestarting;
    std::string ignored;
    nlohmann::json id;
    ParseCommand(rest.substr(slash + 1), payload, 0xFFFF, &ignored, &id);
    RefusedCommandLog().Report("command for module \"" + name + "\" on " + topic +
                               " refused: " + error);
    link_.Publish(prefix_ + "/" + name + "/result", ResultPayload(id, false, error), false);
  } else if (name != "gateway") {
    UnknownModuleLog().Report("command for unknown module \"" + name + "\" on " + topic +
                              " ignored");
  }
}

void Gateway::OnIndex(const std::string& payload) {
  const nlohmann::json index = nlohmann::json::parse(payload, nullptr, false);
  if (!index.is_object()) return;
  const auto owner = index.find("client_id");
  const auto modules = index.find("modules");
  if (owner == index.end() || *owner != client_id_ || modules == index.end() ||
      !modules->is_object())
    return;
  // Under the lock: a module a reload adds meanwhile is either listed already (nothing of
  // it is cleared) or starts publishing after these clears.
  std::lock_guard lock(held_mutex_);
  for (const auto& [name, entry] : modules->items()) {
    if (!ModuleName(name)) continue;
    const auto held = held_.find(name);
    const std::set<std::string> now =
        held == held_.end() ? std::set<std::string>{} : Topics(held->second);
    for (const std::string& topic : Topics(FromJson(entry)))
      if (now.count(topic) == 0) link_.Publish(prefix_ + "/" + name + "/" + topic, "", true);
  }
}

void Gateway::PublishIndexLocked() {
  nlohmann::json modules = nlohmann::json::object();
  for (const auto& [name, held] : held_) modules[name] = ToJson(held);
  link_.Publish(index_topic_,
                nlohmann::json{{"client_id", client_id_}, {"modules", modules}}.dump(), true);
}

Gateway::ReloadResult Gateway::Reload(const Config& config) {
  ReloadResult result;
  result.mqtt_changed = !(config.mqtt == config_.mqtt);
  if (result.mqtt_changed)
    Log("reload: [mqtt] changed; restart the gateway to apply it (the broker link keeps its "
        "settings)");

  std::map<std::string, const ModuleConfig*> wanted;
  for (const ModuleConfig& module : config.modules) wanted[module.name] = &module;
  std::map<std::string, const ModuleConfig*> running;
  for (const ModuleConfig& module : config_.modules) running[module.name] = &module;

  // Out of the map first (under the lock), so that no command reaches a bridge from here
  // on; the bridges are stopped and joined outside it, the link's thread never waiting
  // for a module.
  std::vector<std::unique_ptr<ModuleBridge>> going, replaced;
  std::vector<ModuleConfig> started;
  {
    std::lock_guard lock(modules_mutex_);
    for (const auto& [name, old_config] : running) {
      auto it = wanted.find(name);
      if (it == wanted.end()) {
        result.removed.push_back(name);
        going.push_back(std::move(modules_[name]));
        modules_.erase(name);
      } else if (*it->second == *old_config) {
        result.unchanged.push_back(name);
      } else {
        result.changed.push_back(name);
        replaced.push_back(std::move(modules_[name]));
        modules_.erase(name);
        restarting_.insert(name);
      }
    }
    for (const auto& [name, new_config] : wanted)
      if (running.count(name) == 0) result.added.push_back(name);
  }
  for (auto& bridge : going) bridge->BeginStop(kStopRemoved);
  for (auto& bridge : replaced) bridge->BeginStop(kStopRestarting);
  // Whatever they queued before reaches the link before what is published for them below.
  BridgeRuntime::Shared().WaitPublished();

  // A removed module: offline with the reason, and its values cleared (an empty retained
  // message deletes the broker's copy), so that a dashboard shows no stale inputs for a
  // module nobody polls. Published once its bridge stopped publishing.
  for (const std::string& name : result.removed) {
    // Cleared first: whoever sees the status change finds no stale value after it.
    const std::string base = prefix_ + "/" + name + "/";
    for (const std::string& topic : ValueTopics(*running[name]))
      link_.Publish(base + topic, "", true);
    link_.Publish(base + "status/reason", kStopRemoved, true);
    link_.Publish(base + "status", "offline", true);
  }
  // A changed module keeps its topics; only those its new configuration no longer
  // publishes (an analog input taken out, say) are cleared.
  for (const std::string& name : result.changed) {
    const std::set<std::string> now = ValueTopics(*wanted[name]);
    for (const std::string& topic : ValueTopics(*running[name]))
      if (now.count(topic) == 0) link_.Publish(prefix_ + "/" + name + "/" + topic, "", true);
  }
  // Listed before the new bridges start: see OnIndex. A removed module keeps its status
  // (offline, "removed from the configuration") until the next start clears it.
  if (!result.removed.empty() || !result.changed.empty() || !result.added.empty()) {
    std::lock_guard lock(held_mutex_);
    for (const std::string& name : result.removed) held_[name] = HeldTopics{};
    for (const std::string& name : result.changed) held_[name] = HeldBy(*wanted[name]);
    for (const std::string& name : result.added) held_[name] = HeldBy(*wanted[name]);
    PublishIndexLocked();
  }
  for (auto& bridge : going) bridge->Join();
  for (auto& bridge : replaced) bridge->Join();
  going.clear();
  replaced.clear();

  // The old sessions are closed: the new bridges may open theirs.
  std::vector<std::string> starting = result.changed;
  starting.insert(starting.end(), result.added.begin(), result.added.end());
  {
    std::lock_guard lock(modules_mutex_);
    for (const std::string& name : starting) {
      auto bridge = std::make_unique<ModuleBridge>(*wanted[name], prefix_, &link_);
      if (on_bridge_starting_) on_bridge_starting_(*bridge, *wanted[name]);
      bridge->Start();
      modules_[name] = std::move(bridge);
      restarting_.erase(name);
      started.push_back(*wanted[name]);
    }
  }

  const MqttConfig mqtt = config_.mqtt;
  config_ = config;
  config_.mqtt = mqtt;

  Log("reloaded: " + std::to_string(result.added.size()) + " added" +
      (result.added.empty() ? "" : " (" + Names(result.added) + ")") + ", " +
      std::to_string(result.removed.size()) + " removed" +
      (result.removed.empty() ? "" : " (" + Names(result.removed) + ")") + ", " +
      std::to_string(result.changed.size()) + " changed" +
      (result.changed.empty() ? "" : " (" + Names(result.changed) + ")") + ", " +
      std::to_string(result.unchanged.size()) + " unchanged");
  if (on_modules_changed_ && (!started.empty() || !result.removed.empty()))
    on_modules_changed_(started, result.removed);
  return result;
}

void Gateway::Stop(std::chrono::milliseconds timeout) {
  if (stopped_) return;
  stopped_ = true;
  std::map<std::string, std::unique_ptr<ModuleBridge>> modules;
  {
    std::lock_guard lock(modules_mutex_);
    modules.swap(modules_);
  }
  std::vector<std::pair<std::string, std::string>> last;
  for (auto& [name, module] : modules) {
    module->BeginStop(kStopGatewayStopped);
    for (auto& message : module->OfflineMessages()) last.push_back(message);
  }
  // Once for all of them: their last values reach the link before their offline.
  BridgeRuntime::Shared().WaitPublished();
  last.emplace_back(status_topic_, "offline");
  link_.Finish(last, timeout);
  for (auto& [name, module] : modules) module->Join();
}

void Gateway::ForEachModule(const std::function<void(const ModuleBridge&)>& visit) const {
  std::lock_guard lock(modules_mutex_);
  for (const auto& [name, module] : modules_) visit(*module);
}

}  // namespace brivex_gateway
