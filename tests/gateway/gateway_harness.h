// The gateway's test harness: a real mosquitto broker on a free loopback port, a small
// MQTT client that records what it receives, and the gateway as a child process. Every
// wait is bounded; every process is ended by its own pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brivex_sim/simulated_module.h"

struct mosquitto;

namespace brivex::test {

using std::chrono::milliseconds;

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A free TCP port on 127.0.0.1 (free when asked; the broker binds it soon after).
int FreeLoopbackPort();

// Runs `command` through /bin/sh and waits (bounded); true when it exited 0.
bool Shell(const std::string& command, milliseconds limit = milliseconds(30000));

class Broker {
 public:
  // `extra` goes into the configuration after the listener line (TLS, password file);
  // without it the listener takes anonymous clients.
  Broker(const TempDir& dir, int port, std::string extra = "");
  ~Broker();
  bool Start();  // true once the port accepts connections
  void Kill();   // SIGKILL, then reaped
  int port() const { return port_; }

 private:
  const TempDir& dir_;
  int port_;
  std::string extra_;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic, payload;
  bool retained = false;
};

// An MQTT client driven from a thread of its own, recording every message it gets.
class Client {
 public:
  struct Tls {
    std::string ca_file, username, password;
  };
  explicit Client(int port, std::optional<Tls> tls = std::nullopt);
  ~Client();
  // Connects and subscribes to `filter`; true once the subscription is acknowledged.
  bool Subscribe(const std::string& filter, milliseconds limit = milliseconds(5000));
  bool Publish(const std::string& topic, const std::string& payload);
  // Waits until a message on `topic` satisfies `accept` (any, when null); searches the
  // messages received since the last Clear. The payload, or nullopt on timeout.
  std::optional<std::string> WaitFor(const std::string& topic,
                                     const std::function<bool(const Message&)>& accept = nullptr,
                                     milliseconds limit = milliseconds(10000));
  std::optional<std::string> WaitPayload(const std::string& topic, const std::string& payload,
                                         milliseconds limit = milliseconds(10000));
  std::vector<Message> Received(const std::string& topic) const;
  std::vector<Message> All() const;
  void Clear();
  std::string Dump() const;  // for failure messages

 private:
  void Loop();
  mosquitto* mosq_ = nullptr;
  int port_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  bool connected_ = false, subscribed_ = false, stop_ = false;
  std::thread thread_;
};

// The gateway as a child process; its stderr goes to a file.
class Gateway {
 public:
  Gateway(const TempDir& dir, const std::string& config_text);
  ~Gateway();  // SIGKILL when still running
  // `environment`: NAME=VALUE entries added to the gateway's environment.
  bool Start(const std::vector<std::string>& environment = {});
  void Signal(int signal_number);
  // Exit status once it ended within `limit` (-1: killed by a signal; nullopt: still up).
  std::optional<int> WaitExit(milliseconds limit);
  std::string Log() const;
  // Waits until its log contains `text`.
  bool WaitLog(const std::string& text, milliseconds limit = milliseconds(10000)) const;
  // The threads of the running process (/proc), or -1.
  int Threads() const;

 private:
  const TempDir& dir_;
  std::string config_path_, log_path_;
  pid_t pid_ = -1;
};

// Runs the gateway with `args` to its end (killed after `limit`); its exit status (-1 when
// killed) and its stdout and stderr together.
int RunGatewayOnce(const TempDir& dir, const std::vector<std::string>& args, std::string* output,
                   milliseconds limit = milliseconds(10000));

// A datagram socket in the role of systemd's notification socket (NOTIFY_SOCKET).
class NotifySocket {
 public:
  explicit NotifySocket(const TempDir& dir);
  ~NotifySocket();
  const std::string& path() const { return path_; }
  // The next datagram within `limit`, or nullopt.
  std::optional<std::string> Next(milliseconds limit);

 private:
  std::string path_;
  int fd_ = -1;
};

// `count` simulated modules on consecutive addresses of a random 127.a.b.0/24, served by
// one thread of this process (as `brivex-sim --threads 1` serves them), the MAC increased
// by one per module.
class ModuleFarm {
 public:
  explicit ModuleFarm(int count);
  ~ModuleFarm();
  bool ok() const { return !modules_.empty(); }
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>>& modules() { return modules_; }

 private:
  std::unique_ptr<brivex::sim::ModuleGroup> group_;
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules_;
};

// Configuration text: the [mqtt] table for a broker on loopback (`extra`: more of its keys,
// one per line) and one module's table.
std::string MqttSection(int port, const std::string& prefix, const std::string& extra = "");
std::string ModuleSection(const std::string& name, const std::string& address,
                          const std::string& extra = "");

}  // namespace brivex::test
