/*
 * Runs the session of a Sparkplug edge node: it keeps the last known state of the devices and
 * turns events into births, data and deaths. NextWill comes before a connect and fixes its bdSeq;
 * OnConnected then sends the births, or leaves them to the primary host's STATE arriving through
 * OnMessage. Device events update the kept state even while no birth is out, and are published
 * only after one. One mutex guards this state and the sequence number, so messages are published
 * in the order of their numbers. Methods ending in Locked expect it to be held.
 */
#include "sparkplug_node.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace brivex_gateway::sparkplug {

namespace {

constexpr const char* kNamespace = "spBv1.0";
// Node metrics' aliases; a device's are (slot + 1) * kSlotWidth + its metric's number:
// DI/n n, DO/n 16 + n, AI/n 32 + n, Status/Reason 48.
constexpr uint64_t kBdSeqAlias = 1, kRebirthAlias = 2, kVersionAlias = 3, kModulesAlias = 4;
// Metric numbers end at 48, so a width of 64 keeps devices apart, and the node's own aliases 1 to
// 4 lie below the first device's 64. DO/3 in slot 1 is 2 * 64 + 16 + 3 = 147.
constexpr uint64_t kSlotWidth = 64;
constexpr int kReasonMetric = 48;

int MetricNumber(Channel channel, int index) {
  return (channel == Channel::kInput ? 0 : channel == Channel::kOutput ? 16 : 32) + index;
}

const std::string& ChannelName(const DeviceSetup& setup, Channel channel, int index) {
  const auto& names = channel == Channel::kInput    ? setup.di_names
                      : channel == Channel::kOutput ? setup.do_names
                                                    : setup.ai_names;
  return names[static_cast<size_t>(index)];
}

bool Bit(uint16_t bits, int index) {
  return (bits >> index) & 1u;
}

void SetBit(uint16_t* bits, int index, bool on) {
  const auto mask = static_cast<uint16_t>(1u << index);
  *bits = static_cast<uint16_t>(on ? (*bits | mask) : (*bits & ~mask));
}

struct HostState {
  bool online = false;
  uint64_t timestamp = 0;  // 0: the older words, which have none
};

// The primary host's STATE: 3.0's {"online":..,"timestamp":..}, or the plain words of
// hosts before it. nullopt: neither.
std::optional<HostState> ParseHostState(const std::string& payload) {
  if (payload == "ONLINE") return HostState{true, 0};
  if (payload == "OFFLINE") return HostState{false, 0};
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception, and the object test below turns that away.
  const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
  if (!state.is_object()) return std::nullopt;
  const auto online = state.find("online");
  if (online == state.end() || !online->is_boolean()) return std::nullopt;
  HostState parsed{online->get<bool>(), 0};
  const auto timestamp = state.find("timestamp");
  if (timestamp != state.end()) {
    // A negative, fractional or quoted time makes the whole STATE invalid; a missing one counts as
    // 0, as for the plain words.
    if (!timestamp->is_number_unsigned()) return std::nullopt;
    parsed.timestamp = timestamp->get<uint64_t>();
  }
  return parsed;
}

}  // namespace

SparkplugNode::SparkplugNode(SparkplugConfig config, std::string gateway_version,
                             std::string bdseq_path, Hooks hooks)
    : config_(std::move(config)),
      version_(std::move(gateway_version)),
      bdseq_file_(std::move(bdseq_path)),
      hooks_(std::move(hooks)) {
  // The stored number belongs to an earlier connect, so this run starts one past it: 41 gives 42.
  // With nothing stored, next_bdseq_ keeps its initial value.
  if (std::optional<uint8_t> last = bdseq_file_.Load())
    next_bdseq_ = static_cast<uint8_t>(*last + 1);  // wraps at 256
}

// The three prefixes are all three characters long; HandleDeviceCommand cuts that many off to get
// the index back.
std::string SparkplugNode::MetricName(Channel channel, int index) {
  const char* kind = channel == Channel::kInput    ? "DI/"
                     : channel == Channel::kOutput ? "DO/"
                                                   : "AI/";
  return kind + std::to_string(index);
}

// For group "plant" and node "gw1", DCMD and device "io3" give "spBv1.0/plant/DCMD/gw1/io3";
// without a device the topic ends at the node.
std::string SparkplugNode::Topic(const char* type, const std::string& device) const {
  std::string topic =
      std::string(kNamespace) + "/" + config_.group_id + "/" + type + "/" + config_.edge_node_id;
  if (!device.empty()) topic += "/" + device;
  return topic;
}

uint64_t SparkplugNode::Now() const {
  if (hooks_.now_ms) return hooks_.now_ms();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// With aliases off, births announce none and the writable lists hold none, so a command that gives
// only an alias is refused.
std::optional<uint64_t> SparkplugNode::Alias(uint64_t alias) const {
  if (!config_.aliases) return std::nullopt;
  return alias;
}

// Built from the slot and not from the position in devices_, which shifts when a device before it
// is removed.
uint64_t SparkplugNode::DeviceAlias(const Device& device, int metric) const {
  return (device.slot + 1) * kSlotWidth + static_cast<uint64_t>(metric);
}

// The result points into devices_, so it is good only while the lock is held: SetDevices replaces
// the vector.
SparkplugNode::Device* SparkplugNode::Find(const std::string& name) {
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.setup.name == name; });
  return it == devices_.end() ? nullptr : &*it;
}

// Keep these in step with OnMessage, which compares topics with the same three patterns. The "+"
// stands for the one level that holds the device name.
std::vector<SparkplugNode::Subscription> SparkplugNode::Subscriptions() const {
  std::vector<Subscription> filters = {{Topic("NCMD"), false}, {Topic("DCMD") + "/+", false}};
  if (!config_.primary_host_id.empty())
    filters.push_back({std::string(kNamespace) + "/STATE/" + config_.primary_host_id, true});
  return filters;
}

// Numbers a message and publishes it at once, so numbers are taken in sending order. The hook runs
// with mutex_ held and should not call back into the node. An NDEATH must not come through here,
// as it carries no seq.
void SparkplugNode::SendLocked(const std::string& topic, Payload payload) {
  payload.seq = seq_++;  // uint8_t: 255 is followed by 0
  hooks_.publish(topic, Encode(payload), 0, false);
}

// Call once before each connect, since the will travels in the connect request itself. The new
// bdSeq is stored before the will is returned, so a crash during the session does not make the
// next run reuse it.
Will SparkplugNode::NextWill() {
  std::lock_guard lock(mutex_);
  // A connect follows: whatever session there was is over.
  connected_ = born_ = false;
  // A connect that then fails has still used up its number. bdseq_ stays as it is until the next
  // call, so that births and an NDEATH sent by hand repeat the number in the will.
  bdseq_ = next_bdseq_++;
  std::string error;
  // Not stored: a restart may repeat this bdSeq. Still better than no session.
  if (!bdseq_file_.Store(bdseq_, &error)) Log("sparkplug: bdSeq not kept: " + error);
  Payload death{Now(), std::nullopt, {}};
  death.metrics.push_back({"bdSeq", Alias(kBdSeqAlias), DataType::kUInt64, uint64_t{bdseq_}, {}});
  return {Topic("NDEATH"), Encode(death)};
}

// A broker discards the will on a clean disconnect, so a planned end has to publish its own
// NDEATH, with the same bdSeq. Clearing born_ holds back data until the next birth.
void SparkplugNode::NodeDeathLocked() {
  Payload death{Now(), std::nullopt, {}};
  death.metrics.push_back({"bdSeq", Alias(kBdSeqAlias), DataType::kUInt64, uint64_t{bdseq_}, {}});
  hooks_.publish(Topic("NDEATH"), Encode(death), 1, false);
  born_ = false;
}

// Expects NextWill to have run for this connection, as the birth repeats its bdSeq. With a primary
// host configured nothing is sent here, and HandleHostState gives birth once the host is online.
void SparkplugNode::OnConnected() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  connected_ = true;
  born_ = false;
  // The retained STATE that comes with the subscription sets the host's time again.
  host_timestamp_ = 0;
  // A host's STATE is retained: it comes with the subscription, before births are due.
  host_online_ = config_.primary_host_id.empty();
  if (host_online_) BirthLocked();
}

// Nothing can be published any more. The devices keep their values and online flags, from which
// the next birth is built.
void SparkplugNode::OnDisconnected() {
  std::lock_guard lock(mutex_);
  connected_ = false;
  born_ = false;
}

// Must run while the connection can still carry the NDEATH, which goes out even if no birth did.
// Afterwards device events, commands and OnConnected publish nothing, and a second call does
// nothing.
void SparkplugNode::Stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (connected_) NodeDeathLocked();
  stopped_ = true;
  connected_ = false;
}

// Also serves a rebirth within a session, so it starts the sequence over. With two devices online
// the NBIRTH gets seq 0, their DBIRTHs 1 and 2, and the next message 3. The NBIRTH has to come
// first, since a host accepts devices only under a node it knows.
void SparkplugNode::BirthLocked() {
  seq_ = 0;
  const uint64_t now = Now();
  Payload birth{now, std::nullopt, {}};
  birth.metrics.push_back({"bdSeq", Alias(kBdSeqAlias), DataType::kUInt64, uint64_t{bdseq_}, {}});
  birth.metrics.push_back({kRebirth, Alias(kRebirthAlias), DataType::kBoolean, false, {}});
  birth.metrics.push_back(
      {"Gateway/Version", Alias(kVersionAlias), DataType::kString, version_, {}});
  birth.metrics.push_back({"Gateway/Modules",
                           Alias(kModulesAlias),
                           DataType::kUInt32,
                           static_cast<uint32_t>(devices_.size()),
                           {}});
  SendLocked(Topic("NBIRTH"), std::move(birth));
  born_ = true;
  for (const Device& device : devices_)
    if (device.online) DeviceBirthLocked(device);
}

// Reads the value from `device`, so a caller stores a change before building its metric. `index`
// must be 0..15: it is used unchecked for the voltages and names.
Metric SparkplugNode::ChannelMetric(const Device& device, Channel channel, int index,
                                    bool birth) const {
  Metric metric;
  // Data carries only the alias when there are aliases: the birth tied it to the name.
  if (birth || !config_.aliases) metric.name = MetricName(channel, index);
  metric.alias = Alias(DeviceAlias(device, MetricNumber(channel, index)));
  if (channel == Channel::kAnalog) {
    metric.type = DataType::kFloat;
    metric.value = device.values.volts[static_cast<size_t>(index)];
  } else {
    metric.type = DataType::kBoolean;
    metric.value =
        Bit(channel == Channel::kInput ? device.values.inputs : device.values.outputs, index);
  }
  const std::string& name = ChannelName(device.setup, channel, index);
  if (birth && !name.empty()) metric.properties.emplace_back("name", name);
  return metric;
}

// Takes the text from `device`, so the new reason has to be stored first.
Metric SparkplugNode::ReasonMetric(const Device& device, bool birth) const {
  Metric metric;
  if (birth || !config_.aliases) metric.name = kReason;
  metric.alias = Alias(DeviceAlias(device, kReasonMetric));
  metric.type = DataType::kString;
  metric.value = device.reason;
  if (birth) {
    // The module's identity rides on its status: no metric of its own to keep current.
    metric.properties = {{"type", device.identity.type},
                         {"firmware", device.identity.firmware},
                         {"mac", device.identity.mac}};
  }
  return metric;
}

// Announces all 48 channels and the reason, 49 metrics, whether or not a channel has a name, so
// that later data refers only to metrics the host has seen. Callers check that the node is born
// and the device online.
void SparkplugNode::DeviceBirthLocked(const Device& device) {
  Payload birth{Now(), std::nullopt, {}};
  for (Channel channel : {Channel::kInput, Channel::kOutput, Channel::kAnalog})
    for (int n = 0; n < 16; ++n) birth.metrics.push_back(ChannelMetric(device, channel, n, true));
  birth.metrics.push_back(ReasonMetric(device, true));
  SendLocked(Topic("DBIRTH", device.setup.name), std::move(birth));
}

// Unlike the NDEATH, a DDEATH takes its place in the sequence; it carries no metric.
void SparkplugNode::DeviceDeathLocked(const Device& device) {
  SendLocked(Topic("DDEATH", device.setup.name), Payload{Now(), std::nullopt, {}});
}

// Counts devices_, so SetDevices calls it only after the new list is in place.
void SparkplugNode::ModulesDataLocked() {
  Payload data{Now(), std::nullopt, {}};
  Metric modules{"Gateway/Modules",
                 Alias(kModulesAlias),
                 DataType::kUInt32,
                 static_cast<uint32_t>(devices_.size()),
                 {}};
  if (config_.aliases) modules.name.clear();
  data.metrics.push_back(std::move(modules));
  SendLocked(Topic("NDATA"), std::move(data));
}

// Builds the new list beside the old one and moves over devices whose name stays, with their slot,
// values and online state. What is left in the old list has been removed. A new device gets no
// birth here; that comes with DeviceOnline.
void SparkplugNode::SetDevices(std::vector<DeviceSetup> setups) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  std::vector<Device> next;
  next.reserve(setups.size());
  for (DeviceSetup& setup : setups) {
    // emplace leaves an existing entry alone and entries are not erased, so a name keeps its slot,
    // and its aliases, even if it goes and returns. After a, b and c hold 0, 1 and 2, removing b
    // and adding d gives d 3, not b's old 1.
    auto [slot, fresh] = slots_.emplace(setup.name, slots_.size());
    Device device;
    if (Device* old = Find(setup.name)) {
      device = std::move(*old);
      old->setup.name.clear();  // taken over: not removed below
      // Compared before the move below empties `setup`.
      const bool changed = !(device.setup == setup);
      device.setup = std::move(setup);
      // Channel names travel only in births, so a changed setup ends the device and announces it
      // anew. An offline device just keeps the new setup for its next birth.
      if (changed && born_ && device.online) {
        DeviceDeathLocked(device);
        DeviceBirthLocked(device);
      }
    } else {
      device.setup = std::move(setup);
      device.slot = slot->second;
    }
    next.push_back(std::move(device));
  }
  for (const Device& old : devices_)
    if (!old.setup.name.empty() && born_ && old.online) DeviceDeathLocked(old);
  // Entries taken over are still in devices_ with an empty name, so its size is the old count.
  // Swapping one device for another leaves the count equal and sends no NDATA.
  const bool count_changed = next.size() != devices_.size();
  devices_ = std::move(next);
  if (count_changed && born_) ModulesDataLocked();
}

// An identity equal to the known one is ignored, which spares the host a needless birth. For an
// offline device it is only kept.
void SparkplugNode::IdentityKnown(const std::string& name, const Identity& identity) {
  std::lock_guard lock(mutex_);
  Device* device = Find(name);
  if (stopped_ || device == nullptr || device->identity == identity) return;
  device->identity = identity;
  // Properties travel only in births.
  if (born_ && device->online) DeviceBirthLocked(*device);
}

// Replaces all values at once, and sends a full birth even if the device was online already.
void SparkplugNode::DeviceOnline(const std::string& name, const Values& values,
                                 const std::string& reason) {
  std::lock_guard lock(mutex_);
  Device* device = Find(name);
  if (stopped_ || device == nullptr) return;
  device->values = values;
  device->reason = reason;
  device->online = true;
  if (born_) DeviceBirthLocked(*device);
}

// The reason is kept but not sent, as a DDEATH has no metrics. Repeated calls for a device already
// offline send no second death.
void SparkplugNode::DeviceOffline(const std::string& name, const std::string& reason) {
  std::lock_guard lock(mutex_);
  Device* device = Find(name);
  if (stopped_ || device == nullptr) return;
  device->reason = reason;
  if (!device->online) return;
  device->online = false;
  if (born_) DeviceDeathLocked(*device);
}

// Gathers what really changed into one DDATA. The kept values are updated even before the birth,
// which then shows them.
void SparkplugNode::ValuesChanged(const std::string& name, const std::vector<Change>& changes) {
  std::lock_guard lock(mutex_);
  Device* device = Find(name);
  if (stopped_ || device == nullptr || !device->online) return;
  Payload data{Now(), std::nullopt, {}};
  for (const Change& change : changes) {
    // Other indexes would reach outside the voltages and the 16 bits; they are skipped and the
    // rest of the list still counts.
    if (change.index < 0 || change.index > 15) continue;
    const auto k = static_cast<size_t>(change.index);
    // A value already sent (a command's read-back) is not sent twice.
    if (change.channel == Channel::kAnalog) {
      if (device->values.volts[k] == change.volts) continue;
      device->values.volts[k] = change.volts;
    } else {
      uint16_t* bits =
          change.channel == Channel::kInput ? &device->values.inputs : &device->values.outputs;
      if (Bit(*bits, change.index) == change.state) continue;
      SetBit(bits, change.index, change.state);
    }
    data.metrics.push_back(ChannelMetric(*device, change.channel, change.index, false));
  }
  // If DI/2 is reported on and was on already, while DO/5 turns on, the message holds DO/5 alone;
  // with no real change nothing is sent and no seq is used.
  if (born_ && !data.metrics.empty()) SendLocked(Topic("DDATA", name), std::move(data));
}

// An offline device or an unborn node only stores the text.
void SparkplugNode::ReasonChanged(const std::string& name, const std::string& reason) {
  std::lock_guard lock(mutex_);
  Device* device = Find(name);
  if (stopped_ || device == nullptr || device->reason == reason) return;
  device->reason = reason;
  if (born_ && device->online) {
    Payload data{Now(), std::nullopt, {ReasonMetric(*device, false)}};
    SendLocked(Topic("DDATA", name), std::move(data));
  }
}

void SparkplugNode::Refuse(const std::string& what, const std::string& why) {
  refused_.Report("sparkplug: " + what + " refused: " + why);
}

void SparkplugNode::OnMessage(const std::string& topic, const std::string& payload) {
  // The closing slash keeps node "gw1" from taking commands meant for "gw10", and leaves exactly
  // the device name after the prefix.
  const std::string dcmd = Topic("DCMD") + "/";
  if (topic == Topic("NCMD")) {
    HandleNodeCommand(payload);
  } else if (topic.starts_with(dcmd)) {
    HandleDeviceCommand(topic.substr(dcmd.size()), payload);
  } else if (!config_.primary_host_id.empty() &&
             topic == std::string(kNamespace) + "/STATE/" + config_.primary_host_id) {
    HandleHostState(payload);
  }
}

void SparkplugNode::HandleNodeCommand(const std::string& payload) {
  // Needs no lock, as the list of writable metrics depends on the configuration alone.
  const Command command = DecodeCommand(payload, {{kRebirth, Alias(kRebirthAlias)}});
  if (!command.error.empty()) return Refuse("NCMD", command.error);
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (const Write& write : command.writes) {
    if (!write.value) continue;  // false asks for nothing
    if (!born_) return Refuse("NCMD rebirth", "no birth is due yet (primary host offline)");
    BirthLocked();  // the same bdSeq: the session goes on
    return;
  }
}

// Checks the whole command under the lock and hands out its writes after releasing it. While the
// device is offline or the node unborn the command is refused, not kept for later.
void SparkplugNode::HandleDeviceCommand(const std::string& name, const std::string& payload) {
  std::vector<Write> writes;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    Device* device = Find(name);
    if (device == nullptr) return Refuse("DCMD for " + name, "no such device");
    if (!device->online || !born_) return Refuse("DCMD for " + name, "the device is offline");
    std::vector<Writable> writable;
    // Only outputs marked in `commandable` are listed, so a write to any other makes DecodeCommand
    // refuse the command as a whole.
    for (int n = 0; n < 16; ++n) {
      if (Bit(device->setup.commandable, n))
        writable.push_back({MetricName(Channel::kOutput, n),
                            Alias(DeviceAlias(*device, MetricNumber(Channel::kOutput, n)))});
    }
    Command command = DecodeCommand(payload, writable);
    if (!command.error.empty()) return Refuse("DCMD for " + name, command.error);
    writes = std::move(command.writes);
  }
  // Outside the lock: the owner may complete at once.
  for (const Write& write : writes) {
    // "DO/12" gives 12. stoi cannot fail here, because the name is one that MetricName made above
    // and not text from the payload.
    const int index = std::stoi(write.name.substr(3));
    // The callback holds `this`, so the node must outlive commands still under way. It copies the
    // name and index, as the loop's own are gone by then.
    hooks_.command(name, index, write.value, [this, name, index](bool ok, bool read_back) {
      Completed(name, index, ok, read_back);
    });
  }
}

// Runs when the owner reports the outcome, maybe much later, so the device is looked up again: it
// may have been removed or gone offline since.
void SparkplugNode::Completed(const std::string& name, int index, bool ok, bool read_back) {
  if (!ok)
    Log("sparkplug: DCMD for " + name + " " + MetricName(Channel::kOutput, index) + " failed");
  std::lock_guard lock(mutex_);
  Device* device = Find(name);
  if (!ok || stopped_ || device == nullptr || !device->online) return;
  // What was read back counts, not what was asked for. Storing it also makes ValuesChanged skip
  // the same state when it is reported there. The DDATA below goes out even if the output did not
  // change.
  SetBit(&device->values.outputs, index, read_back);
  if (!born_) return;
  Payload data{Now(), std::nullopt, {ChannelMetric(*device, Channel::kOutput, index, false)}};
  SendLocked(Topic("DDATA", name), std::move(data));
}

// Drives the session from the primary host's state: online brings the births, offline ends the
// session and asks for a new connection. A STATE that repeats what is already in effect sends
// nothing.
void SparkplugNode::HandleHostState(const std::string& payload) {
  // A STATE is a few dozen bytes: anything much larger is not worth parsing.
  constexpr size_t kMaxStateBytes = 1024;
  if (payload.size() > kMaxStateBytes)
    return Refuse("STATE of " + config_.primary_host_id,
                  std::to_string(payload.size()) + " bytes, more than a STATE");
  const std::optional<HostState> state = ParseHostState(payload);
  if (!state) return Refuse("STATE of " + config_.primary_host_id, "neither online nor offline");
  // A time far ahead would make every true STATE after it look late: refused.
  constexpr uint64_t kDayMs = 24ull * 3600 * 1000;
  if (state->timestamp > Now() + kDayMs)
    return Refuse("STATE of " + config_.primary_host_id, "a timestamp more than a day ahead");
  bool reconnect = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !connected_) return;
    // One older than the last heard is a late copy (the host's will after its new birth).
    if (state->timestamp != 0 && state->timestamp < host_timestamp_) return;
    // After an online at 2000, an offline stamped 1500 was dropped above, while one stamped 2000
    // passes. The plain words count as 0 and are taken at any time; max keeps them from resetting
    // the time to 0.
    host_timestamp_ = std::max(host_timestamp_, state->timestamp);
    host_online_ = state->online;
    if (host_online_ && !born_) {
      BirthLocked();
    } else if (!host_online_ && born_) {
      // The host must see this node die and come back with a new bdSeq.
      NodeDeathLocked();
      reconnect = true;
    }
  }
  // Called after the lock is released, since a new connection leads to NextWill, which takes it.
  if (reconnect && hooks_.reconnect) hooks_.reconnect();
}

}  // namespace brivex_gateway::sparkplug
