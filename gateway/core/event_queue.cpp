/*
 * Holds one front's events under one mutex, for several pushers and a single taker that alternates
 * Take and Done. Push appends, merges or drops an event; Take empties the whole queue at once. The
 * counters pushed_, taken_ and done_ tell WaitDelivered how far the front has come.
 */
#include "event_queue.h"

#include <utility>

namespace brivex_gateway {

EventQueue::EventQueue(size_t capacity) : capacity_(capacity) {}

bool EventQueue::Droppable(CellEvent::Kind kind) {
  return kind == CellEvent::Kind::Status || kind == CellEvent::Kind::Values ||
         kind == CellEvent::Kind::Identity;
}

void EventQueue::Push(CellEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++pushed_;
    const ModuleConfig* cell = event.config.get();
    if (resync_ && Droppable(event.kind)) return;  // the snapshot will say it
    if (event.kind == CellEvent::Kind::Values) {
      const auto open = open_values_.find(cell);
      if (open != open_values_.end()) {
        // open_values_ holds running numbers, not positions: with first_ at 40, number 42 is
        // events_[2].
        CellEvent& queued = events_[static_cast<size_t>(open->second - first_)];
        queued.values = event.values;
        queued.changes.Merge(event.changes);
        return;
      }
    } else if (Droppable(event.kind)) {
      if (droppable_ >= capacity_) {
        OverflowLocked();
        return;
      }
      ++droppable_;
    }
    // Whatever follows a cell's values event closes it: later values must not jump ahead.
    if (cell != nullptr) {
      if (event.kind == CellEvent::Kind::Values)
        open_values_[cell] = first_ + events_.size();
      else
        open_values_.erase(cell);
    }
    // Only a push into an empty queue has to wake the taker; later ones find it already notified.
    wake = waiting_ && events_.empty();
    events_.push_back(std::move(event));
  }
  if (wake) ready_.notify_one();
}

void EventQueue::OverflowLocked() {
  std::deque<CellEvent> kept;
  for (CellEvent& queued : events_)
    if (!Droppable(queued.kind)) kept.push_back(std::move(queued));
  events_.swap(kept);
  // The values events are gone and the kept events moved up, so a stored number would now lead to
  // the wrong event.
  open_values_.clear();
  droppable_ = 0;
  resync_ = true;
  ++overflows_;
}

bool EventQueue::Take(Batch* batch) {
  batch->events.clear();
  std::unique_lock lock(mutex_);
  waiting_ = true;
  ready_.wait(lock, [&] { return closed_ || resync_ || !events_.empty(); });
  waiting_ = false;
  // A pending resync is still handed out after Close, even with no event left.
  if (closed_ && events_.empty() && !resync_) return false;
  batch->resync = resync_;
  resync_ = false;
  first_ += events_.size();
  batch->events.assign(std::make_move_iterator(events_.begin()),
                       std::make_move_iterator(events_.end()));
  events_.clear();
  open_values_.clear();
  droppable_ = 0;
  // Pushes made while the front handles this batch raise pushed_ but not taken_, so Done does not
  // count them.
  taken_ = pushed_;
  return true;
}

void EventQueue::Done() {
  {
    std::lock_guard lock(mutex_);
    done_ = taken_;
  }
  delivered_.notify_all();
}

void EventQueue::WaitDelivered() {
  std::unique_lock lock(mutex_);
  const uint64_t target = pushed_;
  // An event dropped or merged counts as delivered once the take after it is handled.
  delivered_.wait(lock, [&] { return done_ >= target; });
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  delivered_.notify_all();
}

uint64_t EventQueue::Overflows() const {
  std::lock_guard lock(mutex_);
  return overflows_;
}

}  // namespace brivex_gateway
