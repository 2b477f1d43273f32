/*
 * Keeps the running cells in a map by module name and replaces them when a new module list
 * arrives. One mutex guards the map, and commands and lookups find their cell through it. A reload
 * takes outgoing cells out of the map, tells them to stop, announces the change, joins them with
 * the mutex released, and only then starts the new ones. At shutdown BeginStop has to come before
 * Join, which joins only the cells that BeginStop set aside.
 */
#include "cell_set.h"

namespace brivex_gateway {

CellSet::~CellSet() {
  // After an explicit BeginStop and Join both calls find nothing left to do.
  BeginStop();
  Join();
}

void CellSet::Start(const std::vector<ModuleConfig>& modules) {
  auto change = std::make_shared<CellsChange>();
  std::vector<std::unique_ptr<Cell>> cells;
  for (const ModuleConfig& module : modules) {
    auto config = std::make_shared<const ModuleConfig>(module);
    change->added.push_back(config);
    cells.push_back(std::make_unique<Cell>(config, hub_));
  }
  CellEvent event;
  event.kind = CellEvent::Kind::CellsChanged;
  event.cells = change;
  // Emitted before any cell starts, so that fronts hear of a module before its first event.
  hub_->Emit(std::move(event));
  std::lock_guard lock(mutex_);
  for (auto& cell : cells) {
    cell->Start();
    cells_[cell->Name()] = std::move(cell);
  }
}

// With A, B and C running and a list of A as before, B altered and a new D, A keeps its cell, C
// goes, and B and D get new cells.
CellSet::Change CellSet::Apply(const std::vector<ModuleConfig>& modules) {
  Change result;
  auto change = std::make_shared<CellsChange>();
  std::map<std::string, const ModuleConfig*> wanted;
  // The pointers stay valid because `modules` outlives the map; of two entries with the same name
  // the last wins.
  for (const ModuleConfig& module : modules) wanted[module.name] = &module;
  // Out of the map first (under the lock), so that no command reaches a cell from here on;
  // the cells are stopped and joined outside it, no front waiting for a module.
  std::vector<std::unique_ptr<Cell>> going, replaced;
  {
    std::lock_guard lock(mutex_);
    for (auto it = cells_.begin(); it != cells_.end();) {
      const auto want = wanted.find(it->first);
      if (want == wanted.end()) {
        result.removed.push_back(it->first);
        change->removed.push_back(it->second->Config());
        going.push_back(std::move(it->second));
        it = cells_.erase(it);
      } else if (*want->second == *it->second->Config()) {
        result.unchanged.push_back(it->first);
        ++it;
      } else {
        result.changed.push_back(it->first);
        change->changed.emplace_back(it->second->Config(),
                                     std::make_shared<const ModuleConfig>(*want->second));
        // Held until the new cell is in the map: Find and Submit can then give the reason, and the
        // loop below does not take the name for an added one.
        restarting_.insert(it->first);
        replaced.push_back(std::move(it->second));
        it = cells_.erase(it);
      }
    }
    for (const auto& [name, config] : wanted)
      if (!cells_.count(name) && !restarting_.count(name)) {
        result.added.push_back(name);
        change->added.push_back(std::make_shared<const ModuleConfig>(*config));
      }
  }
  for (auto& cell : going) cell->BeginStop(kStopRemoved);
  for (auto& cell : replaced) cell->BeginStop(kStopRestarting);
  // After the stopped cells' last events, before the new cells' first.
  CellEvent event;
  event.kind = CellEvent::Kind::CellsChanged;
  event.cells = change;
  hub_->Emit(std::move(event));
  // Each cell was told to stop before the first Join, so their closings can overlap.
  for (auto& cell : going) cell->Join();
  for (auto& cell : replaced) cell->Join();
  going.clear();
  replaced.clear();

  // The old sessions are closed: the new cells may open theirs.
  std::vector<std::shared_ptr<const ModuleConfig>> starting;
  for (const auto& [old_config, new_config] : change->changed) starting.push_back(new_config);
  starting.insert(starting.end(), change->added.begin(), change->added.end());
  std::lock_guard lock(mutex_);
  for (const auto& config : starting) {
    auto cell = std::make_unique<Cell>(config, hub_);
    cell->Start();
    // Both steps happen under one lock, so no lookup finds the name in neither place.
    restarting_.erase(config->name);
    cells_[config->name] = std::move(cell);
  }
  return result;
}

void CellSet::BeginStop() {
  std::lock_guard lock(mutex_);
  for (auto& [name, cell] : cells_) {
    cell->BeginStop(kStopGatewayStopped);
    stopping_.push_back(std::move(cell));
  }
  cells_.clear();
}

void CellSet::Join() {
  std::vector<std::unique_ptr<Cell>> cells;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the joins run without the mutex.
    cells.swap(stopping_);
  }
  for (auto& cell : cells) cell->Join();
}

std::vector<std::pair<std::string, ModuleStats>> CellSet::Stats() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, ModuleStats>> stats;
  for (const auto& [name, cell] : cells_) stats.emplace_back(name, cell->Stats());
  return stats;
}

std::vector<CellSnapshot> CellSet::Cells() const {
  std::lock_guard lock(mutex_);
  std::vector<CellSnapshot> cells;
  for (const auto& [name, cell] : cells_) cells.push_back(cell->Snapshot());
  return cells;
}

std::shared_ptr<const ModuleConfig> CellSet::Find(const std::string& name,
                                                  std::string* why_not) const {
  std::lock_guard lock(mutex_);
  why_not->clear();
  const auto it = cells_.find(name);
  if (it != cells_.end()) return it->second->Config();
  if (restarting_.count(name)) *why_not = kStopRestarting;
  return nullptr;
}

CommandReceipt CellSet::Submit(const std::string& name, const OutputRequest& request, FrontId from,
                               CommandTicket ticket) {
  std::lock_guard lock(mutex_);
  const auto it = cells_.find(name);
  // Called with the mutex held, which keeps a reload from taking the cell away meanwhile.
  if (it != cells_.end()) return it->second->Submit(request, from, ticket);
  CommandReceipt receipt;
  receipt.outcome = CommandReceipt::Outcome::NoSuchModule;
  if (restarting_.count(name)) receipt.error = kStopRestarting;
  return receipt;
}

}  // namespace brivex_gateway
