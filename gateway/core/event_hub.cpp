/*
 * Sorts each cell event into the queues of the fronts it concerns and runs the threads that hand
 * the events over. Add has to fill lanes_ before Start, because Emit reads it without a lock. Stop
 * closes the queues and waits until Deliver has emptied them.
 */
#include "event_hub.h"

#include <utility>

#include "front.h"

namespace brivex_gateway {

EventHub::~EventHub() {
  Stop();
}

FrontId EventHub::Add(Front* front, size_t capacity) {
  auto lane = std::make_unique<Lane>();
  lane->front = front;
  if (front->WantsEvents()) lane->queue = std::make_unique<EventQueue>(capacity);
  // Takes is asked once, here; a front that changes its answer later is not heard.
  for (size_t kind = 0; kind < lane->takes.size(); ++kind)
    lane->takes[kind] = front->Takes(static_cast<CellEvent::Kind>(kind));
  lanes_.push_back(std::move(lane));
  return static_cast<FrontId>(lanes_.size() - 1);
}

void EventHub::Start() {
  if (started_) return;
  started_ = true;
  for (auto& lane : lanes_)
    if (lane->queue) lane->thread = std::thread([this, raw = lane.get()] { Deliver(raw); });
}

void EventHub::Deliver(Lane* lane) {
  EventQueue::Batch batch;
  while (lane->queue->Take(&batch)) {
    if (batch.resync) lane->front->OnResync();
    for (const CellEvent& event : batch.events) lane->front->OnEvent(event);
    lane->queue->Done();
  }
}

void EventHub::Emit(CellEvent event) {
  if (event.kind == CellEvent::Kind::CommandDone) {
    if (event.origin < 0 || static_cast<size_t>(event.origin) >= lanes_.size()) return;
    Lane& lane = *lanes_[static_cast<size_t>(event.origin)];
    if (lane.queue) lane.queue->Push(std::move(event));
    return;
  }
  // A copy for each front but the last, which gets the event itself.
  const auto kind = static_cast<size_t>(event.kind);
  Lane* last = nullptr;
  for (auto& lane : lanes_) {
    if (!lane->queue || !lane->takes[kind]) continue;
    // With takers A, B and C, A gets its copy when B is found, B when C is found, and C the moved
    // event after the loop.
    if (last != nullptr) last->queue->Push(event);
    last = lane.get();
  }
  if (last != nullptr) last->queue->Push(std::move(event));
}

void EventHub::WaitDelivered(FrontId front) {
  if (front < 0 || static_cast<size_t>(front) >= lanes_.size()) return;
  Lane& lane = *lanes_[static_cast<size_t>(front)];
  // Without a running thread nobody calls Done, and the wait would not end.
  if (lane.queue && lane.thread.joinable()) lane.queue->WaitDelivered();
}

void EventHub::Stop() {
  // All queues close before the first join, so the fronts drain side by side.
  for (auto& lane : lanes_)
    if (lane->queue) lane->queue->Close();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

uint64_t EventHub::Overflows(FrontId front) const {
  if (front < 0 || static_cast<size_t>(front) >= lanes_.size()) return 0;
  const Lane& lane = *lanes_[static_cast<size_t>(front)];
  return lane.queue ? lane.queue->Overflows() : 0;
}

}  // namespace brivex_gateway
