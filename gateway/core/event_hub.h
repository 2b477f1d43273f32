// Where the cells' events go: one EventQueue and one delivery thread per front that wants
// events. A cell emits under its own lock (so each cell's events keep their order) and an
// emit only appends to the queues; each front's thread hands its events to the front.
// CommandDone goes to the front that sent the command, everything else to every front.
//
// The hand-over to a front's thread is the only thread hop between the library's event
// thread and the front: the MQTT front publishes from it straight into the broker link.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "cell_events.h"
#include "event_queue.h"

namespace brivex_gateway {

class Front;

// What a cell emits into.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Never blocks for long; called with the cell's lock held.
  virtual void Emit(CellEvent event) = 0;
};

class EventHub : public EventSink {
 public:
  // Status and identity events a front may fall behind by (event_queue.h).
  static constexpr size_t kDefaultCapacity = 10000;

  EventHub() = default;
  ~EventHub();  // Stop
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Before Start. The id the front is known by (also to a front without events).
  FrontId Add(Front* front, size_t capacity = kDefaultCapacity);
  void Start();
  void Emit(CellEvent event) override;
  // Waits until `front` has handled every event emitted before the call.
  void WaitDelivered(FrontId front);
  // Delivers what is queued, then ends the threads. Later events are dropped.
  void Stop();

  uint64_t Overflows(FrontId front) const;

 private:
  struct Lane {
    Front* front;
    std::unique_ptr<EventQueue> queue;            // null: the front wants no events
    std::array<bool, CellEvent::kKinds> takes{};  // by CellEvent::Kind
    std::thread thread;
  };
  void Deliver(Lane* lane);

  std::vector<std::unique_ptr<Lane>> lanes_;
  bool started_ = false;
};

}  // namespace brivex_gateway
