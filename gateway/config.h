// The gateway's configuration: one TOML file, every key but the broker URL and each
// module's name and address having a default. Parsing never throws; every problem found
// is reported with the line and column it is at, and a file with any error is not used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sparkplug/sparkplug_config.h"

namespace brivex_gateway {

struct MqttConfig {
  std::string url = "mqtt://127.0.0.1:1883";  // mqtt://host[:port] or mqtts://host[:port]
  // Split out of the URL.
  std::string host = "127.0.0.1";
  int port = 1883;  // 8883 by default for mqtts://
  bool tls = false;
  std::string client_id = "brivex-gateway";
  std::string username;
  std::string password_file;  // the password is the file's first line; never in this file
  std::string ca_file;        // mqtts: the CA that signed the broker's certificate
  std::string cert_file;      // mqtts: client certificate and key, both or neither
  std::string key_file;
  std::string prefix = "brivex";  // first topic level; no '+', '#', empty levels or NUL
  int keepalive_s = 30;
  bool operator==(const MqttConfig&) const = default;
};

// When an analog input's value is published: when it moved past the deadband from the last
// published value, never more often than min_interval_ms, and at least every
// max_interval_ms.
struct AnalogRule {
  double deadband = 0.05;  // volts, or a percentage of the last published value's magnitude
  bool percent = false;    // deadband = "2%" in the file
  int min_interval_ms = 1000;
  int max_interval_ms = 60000;
  bool operator==(const AnalogRule&) const = default;
};

struct ModuleConfig {
  std::string name;     // one topic level: letters, digits, '-' and '_'; unique
  std::string address;  // dotted IPv4
  std::array<int32_t, 4> address_bytes{};
  int period_ms = 100;                  // polling period, 10 to 60000
  bool digital_inputs = true;           // publish di/<n>
  bool digital_outputs = true;          // publish do/<n>
  uint16_t analog_inputs = 0xFFFF;      // bit k: publish ai/<k> ("all", or a list)
  uint16_t commandable_outputs = 0;     // bit n: do/<n>/set accepted ("all", or a list)
  std::array<AnalogRule, 16> analog{};  // the module's defaults, overridden per input
  // Names for channels, shown in the state snapshot (topics keep the numbers, so that
  // renaming a channel does not move its topic). Empty: no name.
  std::array<std::string, 16> di_names, do_names, ai_names;

  // A reload keeps a module whose configuration compares equal: its connection stays.
  bool operator==(const ModuleConfig&) const = default;
};

// [homeassistant]: retained discovery messages for Home Assistant's MQTT integration.
struct HomeAssistantConfig {
  bool discovery = false;
  std::string prefix = "homeassistant";  // discovery prefix; also "<prefix>/status" is heard
  bool operator==(const HomeAssistantConfig&) const = default;
};

// [metrics]: a Prometheus text endpoint at /metrics.
struct MetricsConfig {
  bool enabled = false;                   // on when the file has a [metrics] table
  std::string listen = "127.0.0.1:9108";  // host:port
  // Split out of `listen`.
  std::string host = "127.0.0.1";
  int port = 9108;
  bool operator==(const MetricsConfig&) const = default;
};

struct Config {
  MqttConfig mqtt;
  HomeAssistantConfig homeassistant;
  MetricsConfig metrics;
  std::optional<SparkplugConfig> sparkplug;  // present when the file has a [sparkplug] table
  std::vector<ModuleConfig> modules;
  std::string file;  // the file it was read from (LoadConfig); empty when parsed from text
};

struct ConfigError {
  int line = 0;  // 1-based; 0 when the error is not at one place (a file that cannot be read)
  int column = 0;
  std::string message;
};

// Parses `text` (read from `source`, used in messages only). Returns the configuration
// when there is no error; otherwise nullopt and the errors, in file order.
std::optional<Config> ParseConfig(const std::string& text, const std::string& source,
                                  std::vector<ConfigError>* errors);
// Reads and parses a file.
std::optional<Config> LoadConfig(const std::string& path, std::vector<ConfigError>* errors);
// "FILE:LINE:COLUMN: MESSAGE" (or "FILE: MESSAGE" without a place), as compilers write it.
std::string FormatError(const std::string& source, const ConfigError& error);

}  // namespace brivex_gateway
