/*
 * Routes cell events and the broker's index and status messages into one Discovery object, which
 * announces and removes the modules' configs.
 */
#include "discovery_front.h"

#include "mqtt_link.h"

namespace brivex_gateway {

DiscoveryFront::DiscoveryFront(const HomeAssistantConfig& ha, const std::string& prefix,
                               MqttLink* link)
    : discovery_(ha, prefix, link), link_(link) {}

bool DiscoveryFront::Start(CellAccess& cells, FrontId, std::string*) {
  cells_ = &cells;
  // Watched even with discovery off, because clearing what a previous run left starts from this
  // index.
  link_->SetRetainedWatch(
      discovery_.IndexTopic(),
      [this](const std::string&, const std::string& payload) { discovery_.OnIndex(payload); });
  if (discovery_.Enabled())
    link_->AddSubscription(
        discovery_.StatusTopic(),
        [this](const std::string&, const std::string& payload) { discovery_.OnStatus(payload); });
  return true;
}

void DiscoveryFront::OnEvent(const CellEvent& event) {
  if (event.kind == CellEvent::Kind::Identity) {
    discovery_.Announce(*event.config, event.identity);
  } else if (event.kind == CellEvent::Kind::CellsChanged) {
    // Removals go first: Remove takes only a name, so a name also in the added list ends up
    // announced.
    for (const auto& config : event.cells->removed) discovery_.Remove(config->name);
    // Announced with an empty identity; a later Identity event announces the module again with the
    // one it carries.
    for (const auto& [old_config, new_config] : event.cells->changed)
      discovery_.Announce(*new_config, ModuleIdentity{});
    for (const auto& config : event.cells->added) discovery_.Announce(*config, ModuleIdentity{});
  }
}

void DiscoveryFront::OnResync() {
  // Only identities can have been dropped: announce each cell with the one it knows.
  for (const CellSnapshot& cell : cells_->Cells()) discovery_.Announce(*cell.config, cell.identity);
}

}  // namespace brivex_gateway
