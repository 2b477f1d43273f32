// The plain MQTT front: every cell on the broker under "<prefix>/<module>/", and output
// commands taken from it.
//
//   status, status/reason   the cell's status and why (retained)
//   di/<n>, do/<n>          ON / OFF, on change (retained)
//   ai/<n>                  volts, by the analog rule (retained)
//   state                   JSON snapshot of the values whenever the cell says a picture is
//                           due, and when the status leaves online (retained)
//   result                  one per command (not retained)
//   do/<n>/set, outputs/set commands (commands.h), sent through the core's command path
//
// <prefix>/gateway/status is online while the gateway runs (the link's last will says
// offline), and <prefix>/gateway/modules (retained) lists the modules whose topics this
// gateway holds retained on the broker and which value topics each has, under the
// gateway's client id:
//   {"client_id":"brivex-gateway","modules":{"press1":{"state":true,"di":true,"do":true,
//    "ai":[0,3]},"oven":{}}}
// ("oven": taken out by a reload, only its status left). Read back at each broker
// connection, it names what nobody polls any more: the modules taken out of the file while
// the gateway was stopped, the channels an entry no longer publishes. Those topics are
// cleared. A list under another client id (another gateway on the same prefix) is left
// alone.
//
// Events are published from the front's delivery thread straight into the link; commands
// arrive on the link's thread and are only checked and submitted there.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config.h"
#include "front.h"
#include "mqtt_link.h"

namespace brivex_gateway {

// The topics one module has retained on the broker besides its status and status/reason.
struct HeldTopics {
  bool state = false, di = false, dout = false;
  uint16_t ai = 0;  // bit n: ai/<n>
  bool operator==(const HeldTopics&) const = default;
};

class MqttFront : public Front {
 public:
  // `link` outlives the front; the front starts it and finishes it.
  MqttFront(const Config& config, MqttLink* link);

  std::string Name() const override { return "mqtt"; }
  bool Takes(CellEvent::Kind kind) const override { return kind != CellEvent::Kind::Identity; }
  bool Start(CellAccess& cells, FrontId id, std::string* error) override;
  void OnEvent(const CellEvent& event) override;
  void OnResync() override;
  // Every module offline ("gateway stopped", its snapshot too), the gateway offline, and
  // the link finished.
  void Stop(std::chrono::milliseconds timeout) override;

  // "<prefix>/gateway/modules".
  const std::string& IndexTopic() const { return index_topic_; }

 private:
  // A cell's topics, written once per configuration: a cell publishes on every poll.
  struct CellTopics {
    std::string status, reason, state;
    std::array<std::string, 16> di, dout, ai;
  };
  // What the front has published of one cell (on the delivery thread only).
  struct View {
    std::shared_ptr<const ModuleConfig> config;
    bool reported = false;         // its first status went out
    bool state_published = false;  // a retained snapshot is on the broker
    CellValues values;
    CellTopics topics;
  };
  // The view of the cell of `config`, new if the cell is new or was restarted with another
  // configuration.
  View& ViewOf(const std::shared_ptr<const ModuleConfig>& config);
  void Dispatch(const std::string& topic, const std::string& payload);
  void OnIndex(const std::string& payload);
  void CellsChanged(const CellsChange& change);
  void PublishStatus(View& view, const CellEvent& event);
  void PublishValues(View& view, const CellValues& values, const ValueChanges& changes);
  void Result(const std::string& module, const nlohmann::json& id, bool ok,
              const std::string& error);
  void Publish(const std::string& module, const std::string& subtopic, const std::string& payload,
               bool retain);
  // The snapshot of `values`, saying `status`.
  static std::string StateJson(const ModuleConfig& config, const CellValues& values,
                               const char* status);
  // With held_mutex_ held.
  void PublishIndexLocked();

  const std::string prefix_;
  const std::string status_topic_;  // <prefix>/gateway/status
  const std::string index_topic_;   // <prefix>/gateway/modules
  const std::string client_id_;     // the owner named in the index
  MqttLink* const link_;
  CellAccess* cells_ = nullptr;
  FrontId id_ = -1;

  std::unordered_map<std::string, View> views_;  // by module name

  // The commands submitted and not answered yet: their ids, by ticket.
  std::mutex tickets_mutex_;
  CommandTicket next_ticket_ = 0;
  std::map<CommandTicket, nlohmann::json> tickets_;

  // The modules with retained topics of ours, as the index lists them. Its own lock: the
  // link's thread reads it (OnIndex).
  std::mutex held_mutex_;
  std::map<std::string, HeldTopics> held_;
};

}  // namespace brivex_gateway
