#include "sparkplug_front.h"

namespace brivex_gateway {

namespace sp = sparkplug;

namespace {

MqttConfig OwnSession(MqttConfig mqtt) {
  mqtt.client_id += "-sparkplug";
  return mqtt;
}

sp::DeviceSetup Setup(const ModuleConfig& config) {
  sp::DeviceSetup setup;
  setup.name = config.name;
  setup.di_names = config.di_names;
  setup.do_names = config.do_names;
  setup.ai_names = config.ai_names;
  setup.commandable = config.commandable_outputs;
  return setup;
}

sp::Values NodeValues(const CellValues& values) {
  sp::Values out;
  out.inputs = values.inputs;
  out.outputs = values.outputs;
  for (size_t k = 0; k < out.volts.size(); ++k) out.volts[k] = static_cast<float>(values.analog[k]);
  return out;
}

bool Bit(uint16_t bits, int n) {
  return (bits >> n) & 1u;
}

}  // namespace

SparkplugFront::SparkplugFront(const MqttConfig& mqtt, const std::string& password,
                               const SparkplugConfig& sparkplug, std::string version,
                               std::string bdseq_path)
    // The constructor's will is never used: the will source replaces it at every connect.
    : link_(OwnSession(mqtt), password, "", ""),
      node_(
          sparkplug, std::move(version), std::move(bdseq_path),
          {[this](const std::string& topic, const std::string& payload, int qos, bool retain) {
             link_.Publish(topic, payload, retain, qos);
           },
           [this](const std::string& device, int index, bool value, sp::SparkplugNode::Done done) {
             Command(device, index, value, std::move(done));
           },
           [this] { link_.Reconnect(); },
           {}}) {}

bool SparkplugFront::Start(CellAccess& cells, FrontId id, std::string* error) {
  cells_ = &cells;
  id_ = id;
  auto handler = [this](const std::string& topic, const std::string& payload) {
    node_.OnMessage(topic, payload);
  };
  for (const sp::SparkplugNode::Subscription& s : node_.Subscriptions())
    link_.AddSubscription(s.filter, handler, s.retained);
  link_.SetWillSource([this] {
    const sp::Will will = node_.NextWill();
    return MqttLink::Will{will.topic, will.payload, false};
  });
  link_.SetOnConnected([this] { node_.OnConnected(); });
  return link_.Start(error);
}

void SparkplugFront::OnEvent(const CellEvent& event) {
  switch (event.kind) {
    case CellEvent::Kind::CellsChanged:
      return CellsChanged(*event.cells);
    case CellEvent::Kind::Identity:
      return node_.IdentityKnown(
          event.config->name, {event.identity.type, event.identity.firmware, event.identity.mac});
    case CellEvent::Kind::Status:
      return Status(event);
    case CellEvent::Kind::Values:
      return ValuesChanged(event);
    case CellEvent::Kind::CommandDone: {
      Pending pending;
      {
        std::lock_guard lock(tickets_mutex_);
        const auto it = tickets_.find(event.ticket);
        if (it == tickets_.end()) return;
        pending = std::move(it->second);
        tickets_.erase(it);
      }
      // The cell reported what it read back before the result.
      pending.done(event.ok, Bit(outputs_[event.config->name], pending.index));
      return;
    }
  }
}

void SparkplugFront::CellsChanged(const CellsChange& change) {
  // A stopping cell reports no status: the node hears of it here. A restarting module dies
  // now and is born again when its new cell comes online; an unchanged one is left alone.
  for (const auto& config : change.removed) {
    node_.DeviceOffline(config->name, kStopRemoved);
    configs_.erase(config->name);
    outputs_.erase(config->name);
  }
  for (const auto& [old_config, new_config] : change.changed) {
    node_.DeviceOffline(new_config->name, kStopRestarting);
    configs_[new_config->name] = new_config;
  }
  for (const auto& config : change.added) configs_[config->name] = config;
  SetDevices();
}

void SparkplugFront::SetDevices() {
  std::vector<sp::DeviceSetup> setups;
  setups.reserve(configs_.size());
  for (const auto& [name, config] : configs_) setups.push_back(Setup(*config));
  node_.SetDevices(std::move(setups));
}

void SparkplugFront::Status(const CellEvent& event) {
  const std::string& name = event.config->name;
  outputs_[name] = event.values.outputs;
  if (event.status != CellStatus::Online)
    node_.DeviceOffline(name, event.reason);
  else if (event.was_online)
    node_.ReasonChanged(name, event.reason);
  else
    node_.DeviceOnline(name, NodeValues(event.values), event.reason);
}

void SparkplugFront::ValuesChanged(const CellEvent& event) {
  const std::string& name = event.config->name;
  outputs_[name] = event.values.outputs;
  const ValueChanges& c = event.changes;
  std::vector<sp::Change> changes;
  for (int n = 0; n < 16; ++n) {
    if (Bit(c.inputs, n))
      changes.push_back({sp::Channel::kInput, n, Bit(event.values.inputs, n), 0});
    if (Bit(c.outputs, n))
      changes.push_back({sp::Channel::kOutput, n, Bit(event.values.outputs, n), 0});
    if (Bit(c.analog, n))
      changes.push_back({sp::Channel::kAnalog, n, false,
                         static_cast<float>(event.values.analog[static_cast<size_t>(n)])});
  }
  if (!changes.empty()) node_.ValuesChanged(name, changes);
}

void SparkplugFront::OnResync() {
  // Dropped events are statuses, values or identities: the node takes each cell as it is.
  for (const CellSnapshot& cell : cells_->Cells()) {
    const std::string& name = cell.config->name;
    outputs_[name] = cell.values.outputs;
    if (cell.identity.known)
      node_.IdentityKnown(name, {cell.identity.type, cell.identity.firmware, cell.identity.mac});
    if (cell.status == CellStatus::Online) {
      // A birth with the values as they stand now, whatever the node last sent.
      node_.DeviceOffline(name, cell.reason);
      node_.DeviceOnline(name, NodeValues(cell.values), cell.reason);
    } else {
      node_.DeviceOffline(name, cell.reason);
    }
  }
}

void SparkplugFront::Command(const std::string& device, int index, bool value,
                             sp::SparkplugNode::Done done) {
  const auto mask = static_cast<uint16_t>(1u << index);
  const OutputRequest request{mask, value ? mask : uint16_t{0}};
  CommandTicket ticket = 0;
  {
    std::lock_guard lock(tickets_mutex_);
    ticket = next_ticket_++;
    tickets_[ticket] = {index, done};
  }
  const CommandReceipt receipt = cells_->Submit(device, request, id_, ticket);
  if (receipt.accepted()) return;
  {
    std::lock_guard lock(tickets_mutex_);
    tickets_.erase(ticket);
  }
  // Anyone who may publish a DCMD can cause these: a few, then a summary.
  not_carried_out_.Report("sparkplug: DCMD for " + device + " not carried out: " +
                          (receipt.error.empty() ? "no such module" : receipt.error));
  done(false, false);
}

void SparkplugFront::Stop(std::chrono::milliseconds timeout) {
  // The broker drops the will on a clean disconnect: the NDEATH goes out first.
  node_.Stop();
  link_.Finish({}, timeout);
  // Commands still open were answered by their cells' stop; any left get their result here.
  std::map<CommandTicket, Pending> left;
  {
    std::lock_guard lock(tickets_mutex_);
    left.swap(tickets_);
  }
  for (auto& [ticket, pending] : left) pending.done(false, false);
}

}  // namespace brivex_gateway
