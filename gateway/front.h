// How a new way of presenting the gateway's modules (a front) plugs in. The gateway builds
// its fronts from its configuration (gateway.cpp), starts them in the order of that table
// and stops them in the reverse order. In between, a front
//   - receives the cells' events (Front::OnEvent) on a delivery thread of its own, from a
//     bounded queue (core/event_queue.h: what happens when it is full): a front that is
//     slow or blocked holds back neither polling nor any other front;
//   - may read every cell as it stands now (CellAccess::Cells), on any thread;
//   - may send output commands (CellAccess::Submit), on any thread. It is the one command
//     path of every front: the core checks, queues, writes, reads back and answers each
//     command alike, exactly once.
// The core knows nothing of any protocol: topics, registers and payload formats are the
// front's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/cell_events.h"

namespace brivex_gateway {

// The cells, as a front may use them. Thread-safe.
class CellAccess {
 public:
  virtual ~CellAccess() = default;
  // Every running cell, in name order.
  virtual std::vector<CellSnapshot> Cells() const = 0;
  // The running cell `name`'s configuration, or null: `why_not` then says why there is
  // none for now (a module restarting with a new configuration), or is empty (no such
  // module).
  virtual std::shared_ptr<const ModuleConfig> Find(const std::string& name,
                                                   std::string* why_not) const = 0;
  // Writes the outputs of `request` on module `name`. `from` is the id the front was
  // started with; `ticket` is the front's own and comes back with the result. Accepted:
  // one CommandDone event (origin == from, the ticket) follows, to this front only, with
  // ok or the error. Otherwise the receipt is the result. Never waits for the module.
  virtual CommandReceipt Submit(const std::string& name, const OutputRequest& request, FrontId from,
                                CommandTicket ticket) = 0;
};

class Front {
 public:
  virtual ~Front() = default;
  // For the log: "mqtt", "homeassistant", "metrics".
  virtual std::string Name() const = 0;
  // False: the front only reads snapshots, and gets no queue or delivery thread (so it
  // sends no commands either: their results come as events).
  virtual bool WantsEvents() const { return true; }
  // The kinds of event it is given (CommandDone always, for the commands it sent): what it
  // ignores then costs neither a copy nor a wake-up of its thread.
  virtual bool Takes(CellEvent::Kind) const { return true; }

  // On the gateway's thread, before any cell starts. `id` names this front in Submit.
  // False with the reason stops the gateway's start.
  virtual bool Start(CellAccess& cells, FrontId id, std::string* error) = 0;

  // On the front's delivery thread, one at a time, in the order the cells made them:
  //   Status        a cell's status changed (status, reason, was_online; values as held)
  //   Values        values reported (values, changes: what changed since the last report)
  //   Identity      the module's identity became known or changed
  //   CommandDone   a command this front sent ended (origin, ticket, ok, error)
  //   CellsChanged  cells were added, removed or restarted (cells): the stopped cells'
  //                 last events come before it, the new cells' after it
  // It may block (it holds back only its own queue) and may call CellAccess.
  virtual void OnEvent(const CellEvent& event) = 0;
  // The queue overflowed and status, values or identity events were dropped: take the cells
  // as CellAccess::Cells shows them now. Called before the events that follow the drop.
  virtual void OnResync() = 0;

  // On the gateway's thread, in the reverse order of the start, once every cell stopped
  // (their commands answered "gateway stopped") and this front's events were delivered.
  // `timeout`: how long its goodbyes may take.
  virtual void Stop(std::chrono::milliseconds timeout) = 0;
};

}  // namespace brivex_gateway
