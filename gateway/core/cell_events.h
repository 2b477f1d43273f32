// What the cell core tells its fronts, and what a front asks of it. Plain values: no
// protocol, no topic, no payload format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "module_stats.h"

namespace brivex_gateway {

// Why a cell stops, as the commands it leaves undone and its status are told.
inline constexpr const char* kStopGatewayStopped = "gateway stopped";
inline constexpr const char* kStopRemoved = "removed from the configuration";
inline constexpr const char* kStopRestarting = "module restarting with a new configuration";

// offline: not connected (before the first open, after a loss until the link is back, and
// once the gateway stops). online: connected, polled, its outputs read. error: never
// reached since the gateway started (the open failed); retried, online once an open works.
enum class CellStatus { Offline, Online, Error };
const char* StatusWord(CellStatus status);  // "offline", "online", "error"

// Volts as the gateway reports them, to the millivolt: "1.234".
std::string VoltsText(double volts);

// A module's values as last reported. An analog input is reported by its rule (deadband,
// min and max interval), so `analog` holds the last reported volts, not the last polled.
struct CellValues {
  bool inputs_known = false;  // on this connection
  uint16_t inputs = 0;
  bool outputs_known = false;  // read at least once since the gateway started
  uint16_t outputs = 0;
  uint16_t analog_known = 0;  // bit k: analog[k] was reported on this connection
  std::array<double, 16> analog{};
  std::array<uint8_t, 32> warnings{};
};

// Which of the values changed since the cell last reported. Outputs a command wrote are
// flagged even when they held the value already: the command's sender wants them confirmed.
struct ValueChanges {
  uint16_t inputs = 0, outputs = 0, analog = 0;
  bool warnings = false;
  // A whole picture of the cell is due: after a change (at most every 0.5 s), at the
  // cell's shortest analog max interval, and when it comes online. For fronts that publish
  // the whole set at once.
  bool picture = false;
  void Merge(const ValueChanges& later) {
    inputs = static_cast<uint16_t>(inputs | later.inputs);
    outputs = static_cast<uint16_t>(outputs | later.outputs);
    analog = static_cast<uint16_t>(analog | later.analog);
    warnings = warnings || later.warnings;
    picture = picture || later.picture;
  }
};

// A front's own number for a command it sent, handed back with the command's result.
using CommandTicket = uint64_t;
// Who sent a command: the index the event hub gave the front.
using FrontId = int;

// An output command as the core takes it, whoever sent it: write `value` to the outputs in
// `mask`, the others as the module holds them.
struct OutputRequest {
  uint16_t mask = 0;
  uint16_t value = 0;  // bits outside mask are ignored
};

// The answer to Submit. Accepted: exactly one CommandDone event follows, to the sender
// only. Refused: that is the command's one result, and no event follows.
struct CommandReceipt {
  enum class Outcome { Accepted, Refused, NoSuchModule };
  Outcome outcome = Outcome::Refused;
  std::string error;  // why refused; for NoSuchModule empty, or why the module is away
  bool accepted() const { return outcome == Outcome::Accepted; }
};

struct CellEvent {
  enum class Kind { Status, Values, Identity, CommandDone, CellsChanged };
  static constexpr size_t kKinds = 5;
  Kind kind = Kind::Status;
  // The cell's configuration (the module's name is config->name). Shared, so that an event
  // outlives a cell that a reload took out.
  std::shared_ptr<const ModuleConfig> config;

  // Status
  CellStatus status = CellStatus::Offline;
  std::string reason;  // empty when online
  bool was_online = false;
  // Values (with Status too: the values the cell holds as it changes status)
  CellValues values;
  ValueChanges changes;
  // Identity
  ModuleIdentity identity;
  // CommandDone
  FrontId origin = -1;
  CommandTicket ticket = 0;
  bool ok = false;
  std::string error;
  // CellsChanged (config is null)
  std::shared_ptr<const struct CellsChange> cells;
};

// A reload's or the start's change of the set of cells, as fronts are told it (in order
// with the events: the stopped cells' last events before it, the new cells' after).
struct CellsChange {
  std::vector<std::shared_ptr<const ModuleConfig>> added, removed;
  // Restarted with a new configuration: the old and the new one.
  std::vector<std::pair<std::shared_ptr<const ModuleConfig>, std::shared_ptr<const ModuleConfig>>>
      changed;
};

// One cell as a front may read it at any time.
struct CellSnapshot {
  std::shared_ptr<const ModuleConfig> config;
  CellStatus status = CellStatus::Offline;
  std::string reason;
  bool started = false;  // the cell reported its first status
  CellValues values;
  ModuleIdentity identity;
  ModuleStats stats;
};

}  // namespace brivex_gateway
