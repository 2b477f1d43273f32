// The cells of the gateway by module name, and the way commands and snapshots reach them
// (CellAccess, front.h). A reload applies a new module list in place: unchanged cells keep
// their connection, removed and changed ones stop (their commands answered), and the
// fronts learn the change (CellsChanged) in order with the cells' events.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cell.h"
#include "event_hub.h"
#include "front.h"

namespace brivex_gateway {

class CellSet : public CellAccess {
 public:
  explicit CellSet(EventHub* hub) : hub_(hub) {}
  ~CellSet() override;  // stops and joins whatever runs
  CellSet(const CellSet&) = delete;
  CellSet& operator=(const CellSet&) = delete;

  // The first module list: the fronts are told (every module added), then the cells start.
  void Start(const std::vector<ModuleConfig>& modules);

  struct Change {
    std::vector<std::string> added, removed, changed, unchanged;
  };
  Change Apply(const std::vector<ModuleConfig>& modules);

  // Every cell stops (commands answered "gateway stopped"); Join then closes them. Between
  // the two the fronts deliver the cells' last events.
  void BeginStop();
  void Join();

  std::vector<std::pair<std::string, ModuleStats>> Stats() const;

  std::vector<CellSnapshot> Cells() const override;
  std::shared_ptr<const ModuleConfig> Find(const std::string& name,
                                           std::string* why_not) const override;
  CommandReceipt Submit(const std::string& name, const OutputRequest& request, FrontId from,
                        CommandTicket ticket) override;

 private:
  EventHub* const hub_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Cell>> cells_;
  std::set<std::string> restarting_;  // changed modules between their old and new cell
  std::vector<std::unique_ptr<Cell>> stopping_;
};

}  // namespace brivex_gateway
