/*
 * Builds Home Assistant's config messages for a module's channels and keeps the broker's retained
 * copies in step with them. DiscoveryMessages turns a configuration and an identity into topics
 * and JSON; Announce compares the result with announced_ and publishes the difference, while
 * Remove and OnIndex clear topics. One mutex guards the maps and the re-announce state and stays
 * held while publishing, so the messages of two calls do not mix. Deferred, on its own thread,
 * sends the re-announce that OnStatus had to put off.
 */
#include "discovery.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "module_topics.h"
#include "mqtt_link.h"

namespace brivex_gateway {

namespace {

constexpr int kMinExpireAfterS = 30;

// Each entity of a module carries this same block, and the shared identifier makes Home Assistant
// group them as one device. Until the identity is known, its fields are left out rather than sent
// empty.
nlohmann::json Device(const std::string& node, const ModuleConfig& module,
                      const ModuleIdentity& identity) {
  nlohmann::json device;
  device["identifiers"] = nlohmann::json::array({node});
  device["name"] = module.name;
  device["manufacturer"] = "Brivex";
  if (identity.known) {
    device["connections"] = nlohmann::json::array({nlohmann::json::array({"mac", identity.mac})});
    device["model"] = identity.type;
    device["sw_version"] = identity.firmware;
  }
  return device;
}

}  // namespace

int ExpireAfterSeconds(const AnalogRule& rule) {
  // Rounds up to whole seconds: 10001 ms gives 31002 / 1000 = 31 s, while 1000 ms gives 3 s and is
  // raised to 30. The product is taken in 64 bits so that a long interval cannot overflow an int.
  const int64_t seconds = (3 * static_cast<int64_t>(rule.max_interval_ms) + 999) / 1000;
  return static_cast<int>(std::max<int64_t>(kMinExpireAfterS, seconds));
}

std::string DiscoveryNodeId(const std::string& prefix, const std::string& module) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // A '_' in the prefix also leads to the escaped form. Otherwise prefix "a" with module "b_c" and
  // prefix "a_b" with module "c" would both give "a_b_c"; the second gives "_a-5fb_c" instead.
  if (std::all_of(prefix.begin(), prefix.end(), [&](char c) { return plain(c) || c == '-'; }))
    return prefix + "_" + module;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string node = "_";
  for (const char c : prefix) {
    if (plain(c)) {
      node += c;
    } else if (c == '-') {
      node += "--";
    } else {
      // Unsigned, because a plain char may be negative and would then index outside kHex; byte
      // 0xC3 becomes "-c3".
      const auto byte = static_cast<unsigned char>(c);
      node += '-';
      node += kHex[byte >> 4];
      node += kHex[byte & 0xF];
    }
  }
  return node + "_" + module;
}

// Judges a topic by its form alone, not by announced_, since the topics of modules that are no
// longer configured have to pass. With discovery prefix "ha" and gateway prefix "gw",
// "ha/switch/gw_pump/do_3/config" is accepted with module name "pump".
bool OwnConfigTopic(const HomeAssistantConfig& ha, const std::string& prefix,
                    const std::string& topic) {
  const std::string base = ha.prefix + "/";
  if (!topic.starts_with(base)) return false;
  std::vector<std::string> levels;
  size_t start = base.size();
  for (;;) {
    const size_t slash = topic.find('/', start);
    // For the last level slash is npos; the huge length that results is cut to the end of the
    // topic by substr.
    levels.push_back(topic.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // <component>/<node>/<object>/config
  if (levels.size() != 4 || levels[3] != "config") return false;
  const std::string& component = levels[0];
  const std::string& object = levels[2];
  const std::string kind = object.substr(0, 3);
  // substr throws when its start lies past the end, so an object shorter than three characters has
  // the start limited to its size.
  const std::string number = object.substr(std::min<size_t>(3, object.size()));
  // Accepts 0 to 15 as to_string writes them: "7" and "15" pass, "07", "16" and "100" do not. The
  // length is checked first, so stoi sees two digits at most.
  const bool channel =
      !number.empty() && number.size() <= 2 &&
      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (number.size() == 1 || (number[0] != '0' && std::stoi(number) <= 15));
  if (!channel) return false;
  // An output may have been announced as either component, depending on whether it was commandable
  // at the time.
  if (!((kind == "di_" && component == "binary_sensor") ||
        (kind == "do_" && (component == "switch" || component == "binary_sensor")) ||
        (kind == "ai_" && component == "sensor")))
    return false;
  // The node of some module of this prefix: what follows is a module name.
  const std::string node_prefix = DiscoveryNodeId(prefix, "");
  const std::string& node = levels[1];
  if (!node.starts_with(node_prefix)) return false;
  const std::string module = node.substr(node_prefix.size());
  // "gateway" is the topic level of the gateway's own status and index, so it does not count as a
  // module name.
  return !module.empty() && module != "gateway" &&
         std::all_of(module.begin(), module.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

std::vector<DiscoveryMessage> DiscoveryMessages(const HomeAssistantConfig& ha,
                                                const std::string& prefix,
                                                const ModuleConfig& module,
                                                const ModuleIdentity& identity) {
  const std::string node = DiscoveryNodeId(prefix, module.name);
  const std::string base = prefix + "/" + module.name + "/";
  const nlohmann::json device = Device(node, module, identity);
  // The module's status is online, offline or error: only online counts as available.
  const nlohmann::json availability = nlohmann::json::array({
      {{"topic", prefix + "/gateway/status"},
       {"payload_available", "online"},
       {"payload_not_available", "offline"}},
      {{"topic", base + kStatusTopic},
       {"value_template", "{{ 'online' if value == 'online' else 'offline' }}"},
       {"payload_available", "online"},
       {"payload_not_available", "offline"}},
  });

  std::vector<DiscoveryMessage> messages;
  auto add = [&](const std::string& component, const std::string& object, const std::string& name,
                 nlohmann::json entity) {
    entity["name"] = name;
    // Built from the node and the channel number, not the display name, so a renamed channel stays
    // the same entity.
    entity["unique_id"] = node + "_" + object;
    entity["device"] = device;
    entity["availability"] = availability;
    entity["availability_mode"] = "all";
    // dump writes the keys in sorted order, so equal settings give equal text; Announce relies on
    // this to spot unchanged messages.
    messages.push_back(
        {ha.prefix + "/" + component + "/" + node + "/" + object + "/config", entity.dump()});
  };
  auto name_of = [](const std::array<std::string, 16>& names, const char* kind, int n) {
    // A channel without a configured name is shown by kind and number, such as "DI 3".
    return names[static_cast<size_t>(n)].empty() ? std::string(kind) + " " + std::to_string(n)
                                                 : names[static_cast<size_t>(n)];
  };
  auto on_off = [](nlohmann::json entity) {
    entity["payload_on"] = "ON";
    entity["payload_off"] = "OFF";
    return entity;
  };

  if (module.digital_inputs)
    for (int n = 0; n < 16; ++n)
      add("binary_sensor", "di_" + std::to_string(n), name_of(module.di_names, "DI", n),
          on_off({{"state_topic", base + InputTopic(n)}}));
  // Outputs without a published state are left out: a switch would only guess its state.
  if (module.digital_outputs)
    for (int n = 0; n < 16; ++n) {
      const std::string state = base + OutputTopic(n);
      const std::string name = name_of(module.do_names, "DO", n);
      // One bit per output: a mask of 0x0005 makes outputs 0 and 2 switches and the other fourteen
      // binary sensors.
      if ((module.commandable_outputs >> n) & 1) {
        nlohmann::json entity =
            on_off({{"state_topic", state}, {"command_topic", state + kCommandSuffix}});
        // For a switch, payload_on and payload_off are what Home Assistant sends; state_on and
        // state_off are what it expects to read back.
        entity["state_on"] = "ON";
        entity["state_off"] = "OFF";
        add("switch", "do_" + std::to_string(n), name, entity);
      } else {
        add("binary_sensor", "do_" + std::to_string(n), name, on_off({{"state_topic", state}}));
      }
    }
  for (int n = 0; n < 16; ++n) {
    // Analog inputs are chosen one by one through the mask, unlike the digital channels, which
    // come as all 16 or none.
    if (!((module.analog_inputs >> n) & 1)) continue;
    add("sensor", "ai_" + std::to_string(n), name_of(module.ai_names, "AI", n),
        {{"state_topic", base + AnalogTopic(n)},
         {"device_class", "voltage"},
         {"unit_of_measurement", "V"},
         {"state_class", "measurement"},
         {"expire_after", ExpireAfterSeconds(module.analog[static_cast<size_t>(n)])}});
  }
  return messages;
}

Discovery::Discovery(HomeAssistantConfig ha, std::string prefix, MqttLink* link,
                     std::chrono::milliseconds reannounce_gap)
    : ha_(std::move(ha)), prefix_(std::move(prefix)), link_(link), gap_(reannounce_gap) {
  // Started in the body, once every member is initialised, because Deferred uses them at once.
  if (ha_.discovery) timer_ = std::thread([this] { Deferred(); });
}

Discovery::~Discovery() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that Deferred cannot miss it between its check and its wait. A
    // re-announce still pending is given up.
    ending_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Discovery::Announce(const ModuleConfig& module, const ModuleIdentity& identity) {
  if (!ha_.discovery) return;
  std::lock_guard lock(mutex_);
  // A bridge announced before its identity is read must not take back what its identity
  // callback already announced.
  ModuleIdentity& known = identities_[module.name];
  if (identity.known) known = identity;
  std::vector<DiscoveryMessage> messages = DiscoveryMessages(ha_, prefix_, module, known);
  std::vector<DiscoveryMessage>& before = announced_[module.name];
  std::set<std::string> topics;
  // A renamed input resends one config, but a changed identity resends them all, since each
  // payload contains the device block.
  for (const DiscoveryMessage& message : messages) {
    topics.insert(message.topic);
    // Unchanged configs are not sent again: the broker holds them retained already.
    if (std::find(before.begin(), before.end(), message) == before.end())
      link_->Publish(message.topic, message.payload, true);
  }
  // Tells whether the set of topics changed, which is all the index records. An output that stops
  // being commandable leaves the count equal, but its old switch topic is missing from the new
  // set, and the loop below notices that.
  bool moved = before.size() != messages.size();
  for (const DiscoveryMessage& old : before)
    if (!topics.count(old.topic)) {
      // An empty retained payload makes the broker delete its copy and Home Assistant remove the
      // entity.
      link_->Publish(old.topic, "", true);
      moved = true;
    }
  // Has to come after both loops, which still read the old list, and before PublishIndexLocked,
  // which reads announced_.
  before = std::move(messages);
  if (moved) PublishIndexLocked();
}

void Discovery::Remove(const std::string& module) {
  std::lock_guard lock(mutex_);
  auto it = announced_.find(module);
  if (it == announced_.end()) return;
  for (const DiscoveryMessage& message : it->second) link_->Publish(message.topic, "", true);
  // Erased before the index is written, so that the index no longer lists these topics.
  announced_.erase(it);
  identities_.erase(module);
  PublishIndexLocked();
}

void Discovery::OnIndex(const std::string& payload) {
  // Parses without exceptions: malformed text gives a discarded value, which is not an array and
  // is ignored.
  const nlohmann::json index = nlohmann::json::parse(payload, nullptr, false);
  if (!index.is_array()) return;
  std::lock_guard lock(mutex_);
  // Modules still in use have to be announced before this runs, or their topics count as left over
  // and are cleared.
  std::set<std::string> current;
  for (const auto& [name, messages] : announced_)
    for (const DiscoveryMessage& message : messages) current.insert(message.topic);
  bool cleared = false;
  for (const nlohmann::json& item : index) {
    if (!item.is_string()) continue;
    const std::string topic = item.get<std::string>();
    // The index is a retained topic anybody may have written: only a config topic of ours
    // (our discovery prefix, a node of our prefix, a channel's object) is cleared, never
    // another cell's or another program's.
    if (current.count(topic) || !OwnConfigTopic(ha_, prefix_, topic)) continue;
    link_->Publish(topic, "", true);
    cleared = true;
  }
  if (cleared) PublishIndexLocked();
}

// The caller holds mutex_. The index is rebuilt in full from announced_ each time, so update the
// map first.
void Discovery::PublishIndexLocked() {
  nlohmann::json index = nlohmann::json::array();
  for (const auto& [name, messages] : announced_)
    for (const DiscoveryMessage& message : messages) index.push_back(message.topic);
  // An empty payload takes the retained index away: nothing announced, nothing to list.
  link_->Publish(IndexTopic(), index.empty() ? "" : index.dump(), true);
}

void Discovery::AnnounceAll() {
  std::lock_guard lock(mutex_);
  AnnounceAllLocked();
}

void Discovery::AnnounceAllLocked() {
  for (const auto& [name, messages] : announced_)
    for (const DiscoveryMessage& message : messages)
      link_->Publish(message.topic, message.payload, true);
  // Set for a direct AnnounceAll too: an "online" shortly after it waits for the gap, and one
  // already pending is thereby answered.
  last_all_ = std::chrono::steady_clock::now();
  pending_ = false;
}

void Discovery::OnStatus(const std::string& payload) {
  if (payload != "online") return;
  std::lock_guard lock(mutex_);
  // Once per gap at most, whoever publishes "online" how often: at once when the last was
  // long enough ago, else once at the end of the gap, so that the last "online" is always
  // followed by every config.
  if (!last_all_ || std::chrono::steady_clock::now() - *last_all_ >= gap_) {
    AnnounceAllLocked();
  } else if (!pending_) {
    // With a gap of 5 s and a full announce at 0 s, "online" at 1 s sets the flag, another at 3 s
    // changes nothing, and Deferred publishes once at 5 s.
    pending_ = true;
    wake_.notify_all();
  }
}

void Discovery::Deferred() {
  std::unique_lock lock(mutex_);
  // Each wake-up checks the state afresh, so spurious ones do no harm. Reading *last_all_ is valid
  // while pending_ is set, because OnStatus sets the flag only after a full announce has stored a
  // time.
  while (!ending_) {
    if (!pending_) {
      wake_.wait(lock);
    } else if (const auto due = *last_all_ + gap_; std::chrono::steady_clock::now() < due) {
      // The wait releases the mutex, so an AnnounceAll can run meanwhile; it clears pending_, and
      // the loop then goes back to the untimed wait.
      wake_.wait_until(lock, due);
    } else {
      AnnounceAllLocked();
    }
  }
}

}  // namespace brivex_gateway
