#include "mqtt_front.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "commands.h"
#include "log.h"
#include "module_topics.h"

namespace brivex_gateway {

namespace {

// The retained value topics a module's bridge may publish under "<prefix>/<module>/" with
// this configuration (status and its reason aside).
std::set<std::string> ValueTopics(const ModuleConfig& module) {
  std::set<std::string> topics{kStateTopic};
  for (int n = 0; n < 16; ++n) {
    if (module.digital_inputs) topics.insert(InputTopic(n));
    if (module.digital_outputs) topics.insert(OutputTopic(n));
    if ((module.analog_inputs >> n) & 1) topics.insert(AnalogTopic(n));
  }
  return topics;
}

HeldTopics HeldBy(const ModuleConfig& module) {
  return {true, module.digital_inputs, module.digital_outputs, module.analog_inputs};
}

// Every retained topic under "<prefix>/<module>/" that `held` stands for.
std::set<std::string> Topics(const HeldTopics& held) {
  std::set<std::string> topics{kStatusTopic, kReasonTopic};
  if (held.state) topics.insert(kStateTopic);
  for (int n = 0; n < 16; ++n) {
    if (held.di) topics.insert(InputTopic(n));
    if (held.dout) topics.insert(OutputTopic(n));
    if ((held.ai >> n) & 1) topics.insert(AnalogTopic(n));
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

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

MqttFront::MqttFront(const Config& config, MqttLink* link)
    : prefix_(config.mqtt.prefix),
      status_topic_(prefix_ + "/gateway/status"),
      index_topic_(prefix_ + "/gateway/modules"),
      client_id_(config.mqtt.client_id),
      link_(link) {
  // Listed before anything connects: see OnIndex.
  for (const ModuleConfig& module : config.modules) held_[module.name] = HeldBy(module);
  link_->SetSubscriptions(
      {prefix_ + "/+/+" + kCommandSuffix, prefix_ + "/+/+/+" + kCommandSuffix},
      [this](const std::string& topic, const std::string& payload) { Dispatch(topic, payload); });
  link_->SetRetainedWatch(
      index_topic_, [this](const std::string&, const std::string& payload) { OnIndex(payload); });
}

bool MqttFront::Start(CellAccess& cells, FrontId id, std::string* error) {
  cells_ = &cells;
  id_ = id;
  link_->Publish(status_topic_, "online", true);
  {
    std::lock_guard lock(held_mutex_);
    PublishIndexLocked();
  }
  if (!link_->Start(error)) return false;
  return true;
}

void MqttFront::Stop(std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, std::string>> last;
  // In name order, as the cells are.
  std::map<std::string, const View*> by_name;
  for (const auto& [name, view] : views_) by_name.emplace(name, &view);
  for (const auto& [name, held] : by_name) {
    const View& view = *held;
    const std::string base = prefix_ + "/" + name + "/";
    // Its snapshot too, so that it does not still say "online".
    if (view.state_published)
      last.emplace_back(base + kStateTopic, StateJson(*view.config, view.values, "offline"));
    last.emplace_back(base + kStatusTopic, "offline");
    last.emplace_back(base + kReasonTopic, kStopGatewayStopped);
  }
  last.emplace_back(status_topic_, "offline");
  link_->Finish(last, timeout);
}

void MqttFront::Publish(const std::string& module, const std::string& subtopic,
                        const std::string& payload, bool retain) {
  link_->Publish(prefix_ + "/" + module + "/" + subtopic, payload, retain);
}

void MqttFront::OnEvent(const CellEvent& event) {
  switch (event.kind) {
    case CellEvent::Kind::CellsChanged:
      CellsChanged(*event.cells);
      return;
    case CellEvent::Kind::Identity:  // not taken
      return;
    case CellEvent::Kind::CommandDone: {
      nlohmann::json id;
      {
        std::lock_guard lock(tickets_mutex_);
        const auto it = tickets_.find(event.ticket);
        if (it == tickets_.end()) return;
        id = std::move(it->second);
        tickets_.erase(it);
      }
      Result(event.config->name, id, event.ok, event.error);
      return;
    }
    case CellEvent::Kind::Status:
    case CellEvent::Kind::Values:
      break;
  }
  View& view = ViewOf(event.config);
  if (event.kind == CellEvent::Kind::Values)
    PublishValues(view, event.values, event.changes);
  else
    PublishStatus(view, event);
}

MqttFront::View& MqttFront::ViewOf(const std::shared_ptr<const ModuleConfig>& config) {
  View& view = views_[config->name];
  if (view.config == config) return view;
  view = View{config, false, false, {}, {}};
  const std::string base = prefix_ + "/" + config->name + "/";
  CellTopics& topics = view.topics;
  topics.status = base + kStatusTopic;
  topics.reason = base + kReasonTopic;
  topics.state = base + kStateTopic;
  for (int n = 0; n < 16; ++n) {
    if (config->digital_inputs) topics.di[n] = base + InputTopic(n);
    if (config->digital_outputs) topics.dout[n] = base + OutputTopic(n);
    topics.ai[n] = base + AnalogTopic(n);
  }
  return view;
}

void MqttFront::PublishStatus(View& view, const CellEvent& event) {
  const CellTopics& topics = view.topics;
  view.values = event.values;
  link_->Publish(topics.reason, event.reason, true);
  link_->Publish(topics.status, StatusWord(event.status), true);
  // The first: whatever an earlier run left retained must not go on saying "online". Later,
  // a snapshot that said "online" must not go on saying so to whoever reads it alone; its
  // values stay the last known, the next one follows the return.
  const bool leaving = event.was_online && event.status != CellStatus::Online;
  if (!view.reported || (leaving && view.state_published)) {
    link_->Publish(topics.state, StateJson(*view.config, view.values, StatusWord(event.status)),
                   true);
    view.state_published = true;
  }
  view.reported = true;
}

void MqttFront::PublishValues(View& view, const CellValues& values, const ValueChanges& changes) {
  const ModuleConfig& config = *view.config;
  const CellTopics& topics = view.topics;
  view.values = values;
  static const std::string kOn = "ON", kOff = "OFF";
  auto on_off = [](uint16_t bits, size_t n) -> const std::string& {
    return (bits >> n) & 1 ? kOn : kOff;
  };
  for (size_t n = 0; n < 16; ++n) {
    if (config.digital_outputs && (changes.outputs >> n) & 1)
      link_->Publish(topics.dout[n], on_off(values.outputs, n), true);
  }
  for (size_t n = 0; n < 16; ++n) {
    if (config.digital_inputs && (changes.inputs >> n) & 1)
      link_->Publish(topics.di[n], on_off(values.inputs, n), true);
  }
  for (size_t k = 0; k < 16; ++k)
    if ((changes.analog >> k) & 1) link_->Publish(topics.ai[k], VoltsText(values.analog[k]), true);
  if (changes.picture) {
    // Live values are those of a module online (or, with its first values, about to say so).
    link_->Publish(topics.state, StateJson(config, values, "online"), true);
    view.state_published = true;
  }
}

void MqttFront::OnResync() {
  // Events were dropped: publish every cell as it stands (retained topics take the latest
  // value; the broker shows nothing older afterwards).
  for (const CellSnapshot& cell : cells_->Cells()) {
    if (!cell.started) continue;
    View& view = ViewOf(cell.config);
    ValueChanges all;
    all.inputs = cell.values.inputs_known ? 0xFFFF : 0;
    all.outputs = cell.values.outputs_known ? 0xFFFF : 0;
    all.analog = cell.values.analog_known;
    all.picture = cell.status == CellStatus::Online;
    if (cell.status == CellStatus::Online) PublishValues(view, cell.values, all);
    CellEvent status;
    status.status = cell.status;
    status.reason = cell.reason;
    status.values = cell.values;
    status.was_online = false;
    PublishStatus(view, status);
  }
}

void MqttFront::Result(const std::string& module, const nlohmann::json& id, bool ok,
                       const std::string& error) {
  Publish(module, kResultTopic, ResultPayload(id, ok, error), false);
}

std::string MqttFront::StateJson(const ModuleConfig& config, const CellValues& values,
                                 const char* status) {
  nlohmann::json state;
  state["time"] = UtcNow();
  state["status"] = status;
  nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array();
  for (int n = 0; n < 16; ++n) {
    inputs.push_back(((values.inputs >> n) & 1) != 0);
    outputs.push_back(((values.outputs >> n) & 1) != 0);
  }
  if (values.inputs_known) state["inputs"] = inputs;
  if (values.outputs_known) state["outputs"] = outputs;
  nlohmann::json analog = nlohmann::json::object();
  for (size_t k = 0; k < 16; ++k)
    if ((values.analog_known >> k) & 1)
      analog[std::to_string(k)] = std::stod(VoltsText(values.analog[k]));
  state["analog"] = analog;
  nlohmann::json warnings = nlohmann::json::array();
  for (size_t k = 0; k < 32; ++k)
    if (values.warnings[k] != 0) warnings.push_back(k);
  state["warnings"] = warnings;
  nlohmann::json names = nlohmann::json::object();
  auto add = [&](const char* kind, const std::array<std::string, 16>& list) {
    nlohmann::json named = nlohmann::json::object();
    for (size_t n = 0; n < 16; ++n)
      if (!list[n].empty()) named[std::to_string(n)] = list[n];
    if (!named.empty()) names[kind] = named;
  };
  add("di", config.di_names);
  add("do", config.do_names);
  add("ai", config.ai_names);
  if (!names.empty()) state["names"] = names;
  return state.dump();
}

void MqttFront::Dispatch(const std::string& topic, const std::string& payload) {
  // "<prefix>/<module>/<rest>"
  const std::string rest = topic.substr(prefix_.size() + 1);
  const size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  const std::string subtopic = rest.substr(slash + 1);
  if (cells_ == nullptr) return;
  std::string away;
  const std::shared_ptr<const ModuleConfig> config = cells_->Find(name, &away);
  std::string error;
  nlohmann::json id;
  if (config) {
    std::optional<OutputCommand> command =
        ParseCommand(subtopic, payload, config->commandable_outputs, &error, &id);
    if (command) {
      CommandTicket ticket = 0;
      {
        std::lock_guard lock(tickets_mutex_);
        ticket = ++next_ticket_;
        // Before the submit: the result may be delivered before it returns.
        tickets_[ticket] = command->id;
      }
      const CommandReceipt receipt =
          cells_->Submit(name, {command->mask, command->value}, id_, ticket);
      if (receipt.accepted()) return;
      {
        std::lock_guard lock(tickets_mutex_);
        tickets_.erase(ticket);
      }
      if (receipt.outcome == CommandReceipt::Outcome::NoSuchModule) {
        away = receipt.error;
        if (away.empty()) {
          UnknownModuleLog().Report("command for unknown module \"" + name + "\" on " + topic +
                                    " ignored");
          return;
        }
      } else {
        error = receipt.error;
      }
    }
    if (away.empty()) {
      RefusedCommandLog().Report("module " + name + ": command on " + subtopic +
                                 " refused: " + error);
      Result(name, id, false, error);
      return;
    }
  }
  if (!away.empty()) {
    // Refused rather than dropped: whoever sent it waits for a result.
    std::string ignored;
    id = nlohmann::json();
    ParseCommand(subtopic, payload, 0xFFFF, &ignored, &id);
    RefusedCommandLog().Report("command for module \"" + name + "\" on " + topic +
                               " refused: " + away);
    Result(name, id, false, away);
  } else if (name != "gateway") {
    UnknownModuleLog().Report("command for unknown module \"" + name + "\" on " + topic +
                              " ignored");
  }
}

void MqttFront::OnIndex(const std::string& payload) {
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
      if (now.count(topic) == 0) link_->Publish(prefix_ + "/" + name + "/" + topic, "", true);
  }
}

void MqttFront::PublishIndexLocked() {
  nlohmann::json modules = nlohmann::json::object();
  for (const auto& [name, held] : held_) modules[name] = ToJson(held);
  link_->Publish(index_topic_,
                 nlohmann::json{{"client_id", client_id_}, {"modules", modules}}.dump(), true);
}

void MqttFront::CellsChanged(const CellsChange& change) {
  // A removed module: its values cleared first (an empty retained message deletes the
  // broker's copy), so that whoever sees the status change finds no stale value after it,
  // then offline with the reason.
  for (const auto& config : change.removed) {
    for (const std::string& topic : ValueTopics(*config)) Publish(config->name, topic, "", true);
    Publish(config->name, kReasonTopic, kStopRemoved, true);
    Publish(config->name, kStatusTopic, "offline", true);
    views_.erase(config->name);
  }
  // A changed module keeps its topics; only those its new configuration no longer
  // publishes (an analog input taken out, say) are cleared.
  for (const auto& [old_config, new_config] : change.changed) {
    const std::set<std::string> now = ValueTopics(*new_config);
    for (const std::string& topic : ValueTopics(*old_config))
      if (now.count(topic) == 0) Publish(old_config->name, topic, "", true);
    views_.erase(old_config->name);
  }
  // Listed before the new cells' first messages: see OnIndex. A removed module keeps its
  // status (offline, "removed from the configuration") until the next start clears it.
  std::lock_guard lock(held_mutex_);
  const std::map<std::string, HeldTopics> before = held_;
  for (const auto& config : change.removed) held_[config->name] = HeldTopics{};
  for (const auto& [old_config, new_config] : change.changed)
    held_[new_config->name] = HeldBy(*new_config);
  for (const auto& config : change.added) held_[config->name] = HeldBy(*config);
  if (held_ != before || !change.changed.empty()) PublishIndexLocked();
}

}  // namespace brivex_gateway
