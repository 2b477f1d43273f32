// One module on the broker: its reconnecting session, polled on a thread of its own, and a
// second thread that carries out its output commands one at a time. A module that is dead,
// slow or flooding holds only its own threads.
//
// Status (<prefix>/<module>/status, reason in .../status/reason):
//   offline  not connected: before the first open, after a loss until the link is back
//            (reason: why it was lost, or that it stopped answering), and when the gateway
//            stops
//   online   connected, polled, and its outputs read
//   error    never reached since the gateway started: the open failed (no module at the
//            address, a device that is not a Brivex, refused connection); retried with
//            backoff, becomes online once an open succeeds
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "config.h"
#include "module_stats.h"
#include "mqtt_link.h"
#include "reconnecting_session.h"

namespace brivex_gateway {

class ModuleBridge {
 public:
  ModuleBridge(const ModuleConfig& config, const std::string& prefix, MqttLink* link);
  ~ModuleBridge();  // stops
  ModuleBridge(const ModuleBridge&) = delete;
  ModuleBridge& operator=(const ModuleBridge&) = delete;

  const std::string& Name() const { return config_.name; }
  void Start();
  // Asks both threads to end (they stop publishing at once); Join waits for them and
  // closes the session.
  void BeginStop();
  void Join();
  // The retained messages that say the module is offline because the gateway stopped.
  std::vector<std::pair<std::string, std::string>> OfflineMessages() const;

  // A command for this module (`subtopic` follows "<prefix>/<module>/"), from the MQTT
  // thread: checked and queued, never waited for.
  void Command(const std::string& subtopic, const std::string& payload);

  // Counters and status since the gateway started, and who the module says it is.
  ModuleStats Stats() const;
  ModuleIdentity Identity() const;
  // Called on the bridge's thread when the identity becomes known or changes (after a
  // reconnect to a different module at the same address). Set before Start.
  void SetOnIdentity(std::function<void()> on_identity);

 private:
  using Clock = std::chrono::steady_clock;
  struct Analog {
    bool published = false;
    double value = 0;  // last published
    Clock::time_point at;
    double latest = 0;  // last polled
  };
  void Poll();
  void Work();
  void HandleReply(const RegisterImage& image, Clock::time_point now);
  void FlushState(Clock::time_point now, bool force);
  bool Exchange(brivex_reconnect::ReconnectingSession& session,
                const std::function<bool(ComID)>& mark,
                const std::function<bool(const RegisterImage&)>& is_answer, RegisterImage* answer,
                std::string* error);
  bool ReadOutputs(brivex_reconnect::ReconnectingSession& session, uint16_t* outputs,
                   std::string* error);
  bool ReadIdentity(brivex_reconnect::ReconnectingSession& session, ModuleIdentity* identity,
                    std::string* error);
  bool Execute(const OutputCommand& command, std::string* error);
  std::shared_ptr<brivex_reconnect::ReconnectingSession> NewSession();
  // With mutex_ held.
  void SetStatus(const std::string& status, const std::string& reason);
  void PublishLocked(const std::string& subtopic, const std::string& payload, bool retain);
  void Result(const nlohmann::json& id, bool ok, const std::string& error);
  std::string StateJson() const;
  bool Stopping() const;

  const ModuleConfig config_;
  const std::string base_;  // "<prefix>/<module>/"
  MqttLink* const link_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::shared_ptr<brivex_reconnect::ReconnectingSession> session_;
  std::string status_, reason_;
  bool online_ = false, ever_online_ = false;
  bool inputs_known_ = false;
  uint16_t inputs_ = 0, outputs_ = 0;
  std::array<uint8_t, 32> warnings_{};
  std::array<Analog, 16> analog_{};
  bool state_dirty_ = false;
  Clock::time_point state_at_{};
  Clock::duration state_max_;
  std::deque<OutputCommand> queue_;
  ModuleStats stats_;
  ModuleIdentity identity_;
  std::function<void()> on_identity_;
  // Held across every on-demand exchange, so that a write and its read-back are never
  // interleaved with another write or with the outputs read after a reconnect.
  std::mutex exchange_mutex_;
  std::thread poller_, worker_;
};

}  // namespace brivex_gateway
