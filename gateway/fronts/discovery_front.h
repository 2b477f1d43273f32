// Home Assistant discovery as a front (discovery.h): a module's configs are announced when
// it starts (and restarts with a new configuration), again when its identity becomes known
// or changes, and taken back when a reload removes it. Off, it only clears the configs a
// previous run left, and takes no events.
#pragma once

#include <string>

#include "discovery.h"
#include "front.h"

namespace brivex_gateway {

class DiscoveryFront : public Front {
 public:
  // Its subscriptions go on `link` before the MQTT front starts it.
  DiscoveryFront(const HomeAssistantConfig& ha, const std::string& prefix, MqttLink* link);

  std::string Name() const override { return "homeassistant"; }
  bool WantsEvents() const override { return discovery_.Enabled(); }
  bool Takes(CellEvent::Kind kind) const override {
    return kind == CellEvent::Kind::Identity || kind == CellEvent::Kind::CellsChanged;
  }
  bool Start(CellAccess& cells, FrontId id, std::string* error) override;
  void OnEvent(const CellEvent& event) override;
  void OnResync() override;
  void Stop(std::chrono::milliseconds) override {}

 private:
  Discovery discovery_;
  MqttLink* const link_;
  CellAccess* cells_ = nullptr;
};

}  // namespace brivex_gateway
