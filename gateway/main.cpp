// brivex-gateway: the modules of a plant cell on an MQTT broker.
//
// Topics (retained, QoS 1 unless said):
//   <prefix>/gateway/status            online / offline (the broker's last will is offline)
//   <prefix>/<module>/status           online / offline / error (see core/cell.h)
//   <prefix>/<module>/status/reason    why, in words; empty when online
//   <prefix>/<module>/di/<n>, do/<n>   ON / OFF, on change
//   <prefix>/<module>/ai/<n>           volts, by the analog rule of the configuration
//   <prefix>/<module>/state            JSON snapshot, on change (at most every 0.5 s) and
//                                      at the module's shortest analog max interval
//   <prefix>/<module>/result           command results, not retained
//   <prefix>/gateway/stats             JSON counters every 10 s, not retained (stats.h)
//   <prefix>/gateway/modules           the modules with retained topics (fronts/mqtt_front.h)
// With [homeassistant] discovery on, retained configs under its prefix (discovery.h); with
// [metrics], GET /metrics on its address (metrics.h).
// Commands: see commands.h. Command topics are the ones ending in /set two or three levels
// below a module; an unknown module is logged, anything else gets a result. Anyone who may
// publish on the broker can send them: those lines are rate-limited (log.h), and the broker's
// ACL decides who may command (docs/gateway.md, Security).
//
// Threads: this one (signals, stats, watchdog), the broker link's, the cells' shared six
// (bridge_runtime.h), the library's event thread and the MQTT front's delivery thread
// (core/event_hub.h), whatever the number of modules; with discovery on, its delivery
// thread and its re-announce timer; with [metrics], the HTTP server's.
//
// A broker that refuses the credentials is logged once per cause and retried with backoff:
// the gateway keeps its modules polled, and comes up by itself once the broker is fixed.
//
// SIGHUP reads the configuration file again and applies it (see gateway.h); a file with
// errors is logged and changes nothing. [homeassistant] and [metrics] are read at start only.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "gateway.h"
#include "log.h"
#include "stats.h"

namespace brivex_gateway {
namespace {

const char kUsage[] =
    "Usage: brivex-gateway --config FILE   run the gateway in the foreground\n"
    "       brivex-gateway --check [FILE]  check a configuration file (without FILE, the\n"
    "                                      service's: " BRIVEX_GATEWAY_CONFIG_FILE
    ")\n"
    "       brivex-gateway --help | --version\n";

std::optional<Config> Load(const std::string& path) {
  std::vector<ConfigError> errors;
  std::optional<Config> config = LoadConfig(path, &errors);
  for (const ConfigError& error : errors)
    std::fprintf(stderr, "%s\n", FormatError(path, error).c_str());
  return config;
}

// The broker password: the first line of mqtt.password_file. --check and the start read it
// alike, so that --check finds what would stop the start.
bool ReadPassword(const MqttConfig& mqtt, std::string* password, std::string* error) {
  password->clear();
  if (mqtt.password_file.empty()) return true;
  std::ifstream file(mqtt.password_file);
  if (!file || !std::getline(file, *password)) {
    *error = "cannot read the password file " + mqtt.password_file;
    // The credential's copy exists only while the service runs.
    if (mqtt.password_file.starts_with("/run/credentials/"))
      *error += " (a systemd credential: it exists while the service runs)";
    return false;
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

int Check(const std::string& path) {
  std::optional<Config> config = Load(path);
  if (!config) return 1;
  std::string password, error;
  if (!ReadPassword(config->mqtt, &password, &error)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  std::printf("%s: %s%s:%d, prefix \"%s\", %zu module%s\n", path.c_str(),
              config->mqtt.tls ? "mqtts://" : "mqtt://", config->mqtt.host.c_str(),
              config->mqtt.port, config->mqtt.prefix.c_str(), config->modules.size(),
              config->modules.size() == 1 ? "" : "s");
  return 0;
}

// Systemd's reload protocol: RELOADING=1 with the time it began, READY=1 once done (also
// when the new file was refused: the service is ready with the configuration it had).
void NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", static_cast<unsigned long long>(usec));
}

void Reload(const std::string& path, Gateway& gateway) {
  NotifyReloading();
  Log("reloading " + path);
  std::vector<ConfigError> errors;
  std::optional<Config> config = LoadConfig(path, &errors);
  for (const ConfigError& error : errors) Log(FormatError(path, error));
  if (!config)
    Log("reload refused: " + std::to_string(errors.size()) + " error(s) in " + path +
        "; running on unchanged");
  else
    gateway.Reload(*config);
  sd_notify(0, "READY=1");
}

int Run(const std::string& path) {
  // First, so that the journal tells which build ran, also when the file stops the start.
  Log("brivex-gateway " BRIVEX_GATEWAY_VERSION " starting with " + path);
  std::optional<Config> loaded = Load(path);
  if (!loaded) return 1;
  const Config& config = *loaded;
  std::string password, unread;
  if (!ReadPassword(config.mqtt, &password, &unread)) {
    Log(unread);
    return 1;
  }

  // Signals are taken by sigtimedwait on this thread only; every other thread inherits
  // the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mosquitto_lib_init();
  {
    Gateway gateway(config, password);
    MqttLink& link = gateway.link();
    auto snapshot = [&gateway] { return gateway.Snapshot(); };
    std::string error;
    if (!gateway.Start(&error)) {
      Log(error);
      gateway.Stop(std::chrono::milliseconds(0));
      mosquitto_lib_cleanup();
      return 1;
    }
    sd_notify(0, "READY=1");

    uint64_t watchdog_us = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us > 0;
    const long wait_ms = watchdog ? std::max<long>(1, static_cast<long>(watchdog_us / 2000)) : 1000;
    StatsReporter stats;
    for (;;) {
      if (auto report = stats.Tick(std::chrono::steady_clock::now(), snapshot()))
        link.Publish(config.mqtt.prefix + "/gateway/stats", *report, false);
      timespec timeout{wait_ms / 1000, (wait_ms % 1000) * 1000000};
      const int signal_number = sigtimedwait(&signals, nullptr, &timeout);
      if (signal_number == SIGTERM || signal_number == SIGINT) {
        Log(std::string("stopping on ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGINT"));
        break;
      }
      if (signal_number == SIGHUP) Reload(path, gateway);
      // A flood of refused commands that ended still gets its count logged.
      FlushRepeatedLines(false);
      // Only a link thread that still goes round its loop keeps the watchdog fed.
      if (watchdog && std::chrono::steady_clock::now() - gateway.LastBeat() <
                          std::chrono::microseconds(watchdog_us))
        sd_notify(0, "WATCHDOG=1");
    }
    sd_notify(0, "STOPPING=1");
    gateway.Stop(std::chrono::seconds(2));
    FlushRepeatedLines(true);
    Log("stopped");
  }
  mosquitto_lib_cleanup();
  return 0;
}

}  // namespace
}  // namespace brivex_gateway

int main(int argc, char** argv) {
  using namespace brivex_gateway;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("brivex-gateway %s\n", BRIVEX_GATEWAY_VERSION);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--check") return Check(BRIVEX_GATEWAY_CONFIG_FILE);
  if (args.size() == 2 && args[0] == "--check") return Check(args[1]);
  if (args.size() == 2 && args[0] == "--config") return Run(args[1]);
  std::fputs(kUsage, stderr);
  return 2;
}
