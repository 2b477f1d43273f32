// One front's queue of cell events: the cells push (on the library's event thread, the
// housekeeping thread, a front's command), the front's delivery thread takes. A push never
// waits for the front, so a front that is slow or blocked holds back neither polling nor
// any other front.
//
// Bounded, whatever the front does:
//   - Values events coalesce per cell: a cell's new values merge into its values event
//     still queued (the latest values win, the change flags add up), unless an event of
//     the same cell came after that one (its order with a status change is kept). So the
//     values held stay bounded by the number of cells and of the other events.
//   - Status and identity events are kept, up to `capacity`. One more means the front has
//     fallen too far behind: every queued status, values and identity event is dropped,
//     and so is every new one until the front takes its queue again; the front is then
//     told to resynchronise (Batch::resync) and reads the cells' snapshot instead.
//   - CommandDone and CellsChanged events are never dropped: every command gets its one
//     result, and a front always learns a reload. They need no bound of their own: the core
//     holds at most a few commands per cell, and reloads come one at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cell_events.h"

namespace brivex_gateway {

class EventQueue {
 public:
  explicit EventQueue(size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void Push(CellEvent event);

  struct Batch {
    bool resync = false;  // events were dropped: read the snapshot first
    std::vector<CellEvent> events;
  };
  // Waits for events (or Close) and takes all of them. False once closed and empty.
  bool Take(Batch* batch);
  // The batch last taken has been handled (for WaitDelivered).
  void Done();
  // Waits until every event pushed before the call has been taken and handled.
  void WaitDelivered();
  // Take returns what is left, then false.
  void Close();

  uint64_t Overflows() const;  // times the front was told to resynchronise

 private:
  static bool Droppable(CellEvent::Kind kind);
  void OverflowLocked();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_, delivered_;
  bool waiting_ = false;  // the taker sleeps: a push must wake it
  bool closed_ = false;
  bool resync_ = false;  // dropped since the last take
  std::deque<CellEvent> events_;
  uint64_t first_ = 0;    // the number of events_.front() among all ever queued
  size_t droppable_ = 0;  // queued status and identity events
  // A cell's values event that later values may still merge into, by its number.
  std::unordered_map<const ModuleConfig*, uint64_t> open_values_;
  uint64_t pushed_ = 0, taken_ = 0, done_ = 0, overflows_ = 0;
};

}  // namespace brivex_gateway
