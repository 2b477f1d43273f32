// The gateway as a Sparkplug B 3.0 edge node: the modules are its devices. It is driven by
// plain inputs (a broker session opening and closing, what the modules do, the messages
// heard) and says what to send through a callback; it owns no connection and no module.
//
// Its broker session must be its own: one MQTT connection has one will, and this node's
// is its NDEATH (NextWill, asked before every connect).
//
// Threads: every call may come from any thread; one mutex orders them. `publish` is called
// with that mutex held, so that messages leave in the order of their seq: it must only
// queue (MqttLink::Publish does) and never call back into the node. `command` and
// `reconnect` are called without it and may call back. Every Done handed out must be
// called (once) before the node is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bdseq_file.h"
#include "log.h"
#include "sparkplug_codec.h"
#include "sparkplug_config.h"

namespace brivex_gateway::sparkplug {

// What a module told about itself once connected.
struct Identity {
  std::string type, firmware, mac;
  bool operator==(const Identity&) const = default;
};

// A device as configured; fixed until a reload.
struct DeviceSetup {
  std::string name;  // the module's name, the device id
  // Channel names, sent as a property of their metric: renaming moves no metric.
  std::array<std::string, 16> di_names, do_names, ai_names;
  uint16_t commandable = 0;  // bit n: DCMD DO/n is handed on; others are refused
  bool operator==(const DeviceSetup&) const = default;
};

struct Values {
  uint16_t inputs = 0, outputs = 0;  // bit n: DI/n, DO/n
  std::array<float, 16> volts{};     // AI/n
};

enum class Channel { kInput, kOutput, kAnalog };

// One changed channel, as the caller decided (deadbands are its business).
struct Change {
  Channel channel = Channel::kInput;
  int index = 0;       // 0..15
  bool state = false;  // DI, DO
  float volts = 0;     // AI
};

struct Will {
  std::string topic, payload;  // QoS 1, not retained
};

class SparkplugNode {
 public:
  using Publish = std::function<void(const std::string& topic, const std::string& payload, int qos,
                                     bool retain)>;
  // The result of one output command: whether it was carried out, and the output's state
  // read back from the module afterwards.
  using Done = std::function<void(bool ok, bool read_back)>;
  using OutputCommand =
      std::function<void(const std::string& device, int index, bool value, Done done)>;

  struct Hooks {
    Publish publish;
    OutputCommand command;
    // The session must end and a new one begin (the primary host went offline).
    std::function<void()> reconnect;
    std::function<uint64_t()> now_ms;  // UTC milliseconds; the system clock when empty
  };

  // `bdseq_path`: the file the last bdSeq is kept in (in the gateway's state directory).
  SparkplugNode(SparkplugConfig config, std::string gateway_version, std::string bdseq_path,
                Hooks hooks);
  SparkplugNode(const SparkplugNode&) = delete;
  SparkplugNode& operator=(const SparkplugNode&) = delete;

  // The topic filters the session subscribes to (NCMD, DCMD, the primary host's STATE).
  // Retained messages are to be handed on only where `retained` says so: a host's STATE is
  // retained, a command left retained is not a new command.
  struct Subscription {
    std::string filter;
    bool retained = false;
  };
  std::vector<Subscription> Subscriptions() const;

  // Before each connect: the NDEATH the broker is to hold as this session's will, with the
  // next bdSeq (stored before it is returned). The NBIRTH of that session carries the same.
  // Ends the session before, if OnDisconnected was not called.
  Will NextWill();
  // The session is up and subscribed: births follow (once the primary host is online).
  void OnConnected();
  void OnDisconnected();
  // A message on one of Subscriptions().
  void OnMessage(const std::string& topic, const std::string& payload);
  // A clean stop: NDEATH now, since the broker drops the will on a clean disconnect.
  // Later inputs are ignored.
  void Stop();

  // The configured devices (at start and on each reload), in the order births go out.
  void SetDevices(std::vector<DeviceSetup> devices);
  void IdentityKnown(const std::string& device, const Identity& identity);
  void DeviceOnline(const std::string& device, const Values& values, const std::string& reason);
  void DeviceOffline(const std::string& device, const std::string& reason);
  void ValuesChanged(const std::string& device, const std::vector<Change>& changes);
  void ReasonChanged(const std::string& device, const std::string& reason);

  // Names of the metrics (also for hosts and tests).
  static std::string MetricName(Channel channel, int index);
  static constexpr const char* kRebirth = "Node Control/Rebirth";
  static constexpr const char* kReason = "Status/Reason";

 private:
  struct Device {
    DeviceSetup setup;
    uint64_t slot = 0;  // for its aliases, kept across reloads
    Identity identity;
    bool online = false;
    std::string reason;
    Values values;
  };

  std::string Topic(const char* type, const std::string& device = "") const;
  uint64_t Now() const;
  std::optional<uint64_t> Alias(uint64_t alias) const;
  uint64_t DeviceAlias(const Device& device, int metric) const;
  Device* Find(const std::string& name);
  // With mutex_ held: the next seq, from 0 at NBIRTH.
  void SendLocked(const std::string& topic, Payload payload);
  void NodeDeathLocked();
  void BirthLocked();
  void DeviceBirthLocked(const Device& device);
  void DeviceDeathLocked(const Device& device);
  void ModulesDataLocked();
  Metric ChannelMetric(const Device& device, Channel channel, int index, bool birth) const;
  Metric ReasonMetric(const Device& device, bool birth) const;
  void Refuse(const std::string& what, const std::string& why);
  void HandleNodeCommand(const std::string& payload);
  void HandleDeviceCommand(const std::string& device, const std::string& payload);
  void HandleHostState(const std::string& payload);
  void Completed(const std::string& device, int index, bool ok, bool read_back);

  const SparkplugConfig config_;
  const std::string version_;
  const BdSeqFile bdseq_file_;
  const Hooks hooks_;
  RepeatedLines refused_{"Sparkplug commands refused"};

  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  std::map<std::string, uint64_t> slots_;  // every device name seen, never reused
  uint8_t next_bdseq_ = 0;
  uint8_t bdseq_ = 0;            // of the session the last will was asked for
  uint8_t seq_ = 0;              // the next message's
  bool connected_ = false;       // a session is up
  bool host_online_ = false;     // the primary host said online in this session (or none is set)
  uint64_t host_timestamp_ = 0;  // of the latest STATE heard from it
  bool born_ = false;            // NBIRTH sent in this session
  bool stopped_ = false;
};

}  // namespace brivex_gateway::sparkplug
