/*
 * Runs posted tasks, periodic sweeps and outgoing messages on separate threads. Post queues a task
 * for its owner's worker and Work runs it; Sweep calls each joined owner in turn; Publish fills an
 * outbox that HandOver empties into the links. mutex_ guards the tasks, homes and sweeps,
 * publish_mutex_ the outbox and its counters, and tasks, sweeps and link calls run with neither
 * held. An owner calls Leave before it goes away.
 */
#include "bridge_runtime.h"

#include <algorithm>
#include <utility>

#include "mqtt_link.h"

namespace brivex_gateway {

BridgeRuntime& BridgeRuntime::Shared() {
  static BridgeRuntime runtime;
  return runtime;
}

BridgeRuntime::BridgeRuntime() {
  // hardware_concurrency may return 0 when the count is unknown; max then gives 4 workers, while
  // 16 cores give 16.
  const int count = std::max<int>(kWorkers, static_cast<int>(std::thread::hardware_concurrency()));
  for (int n = 0; n < count; ++n) pool_.push_back(std::make_unique<Worker>());
  for (const std::unique_ptr<Worker>& worker : pool_) {
    workers_.emplace_back([this, w = worker.get()] { Work(*w); });
  }
  sweeper_ = std::thread([this] { Sweep(); });
  publisher_ = std::thread([this] { HandOver(); });
}

BridgeRuntime::~BridgeRuntime() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  // Workers return on ending_ even with tasks queued, so those are dropped, not run.
  for (const std::unique_ptr<Worker>& worker : pool_) worker->work.notify_all();
  ticks_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  sweeper_.join();
  {
    // The publisher ends last: tasks and sweeps joined above may still have published, and
    // HandOver drains the outbox before it returns.
    std::lock_guard lock(publish_mutex_);
    publish_ending_ = true;
  }
  published_.notify_all();
  publisher_.join();
}

void BridgeRuntime::Publish(MqttLink* link, std::string topic, std::string payload, bool retain) {
  bool wake = false;
  {
    std::lock_guard lock(publish_mutex_);
    // HandOver sleeps only on an empty outbox, so just the first message has to wake it.
    wake = outbox_.empty();
    outbox_.push_back({link, std::move(topic), std::move(payload), retain});
    ++queued_;
  }
  if (wake) published_.notify_all();
}

void BridgeRuntime::WaitPublished() {
  std::unique_lock lock(publish_mutex_);
  // Messages leave in order, so those counted so far are the ones queued before this call.
  const uint64_t target = queued_;
  // With queued_ at 7 and handed_ at 5, this returns once handed_ reaches 7, even if queued_ is 9
  // by then.
  published_.wait(lock, [&] { return handed_ >= target; });
}

void BridgeRuntime::HandOver() {
  std::vector<Message> batch;
  std::unique_lock lock(publish_mutex_);
  for (;;) {
    published_.wait(lock, [&] { return publish_ending_ || !outbox_.empty(); });
    if (outbox_.empty()) return;  // ending, nothing left
    batch.swap(outbox_);
    lock.unlock();
    for (Message& message : batch)
      message.link->Publish(message.topic, message.payload, message.retain);
    const size_t count = batch.size();
    batch.clear();
    lock.lock();
    // Counted only after the whole batch is delivered, so WaitPublished cannot return while a
    // counted message still uses its link.
    handed_ += count;
    published_.notify_all();  // for WaitPublished
  }
}

BridgeRuntime::Worker& BridgeRuntime::HomeLocked(const void* owner) {
  auto it = homes_.find(owner);
  if (it == homes_.end()) {
    // The worker with the fewest owners, the first of those: the owners spread evenly.
    size_t chosen = 0;
    // Strict comparison keeps the earliest on a tie: owner counts 2, 1, 1 choose index 1.
    for (size_t n = 1; n < pool_.size(); ++n) {
      if (pool_[n]->owners < pool_[chosen]->owners) chosen = n;
    }
    ++pool_[chosen]->owners;
    it = homes_.emplace(owner, chosen).first;
  }
  return *pool_[it->second];
}

void BridgeRuntime::Post(const void* owner, std::function<void()> task) {
  Worker* worker = nullptr;
  {
    std::lock_guard lock(mutex_);
    worker = &HomeLocked(owner);
    worker->tasks.push_back({owner, std::move(task)});
    ++queued_tasks_;
  }
  worker->work.notify_one();
}

void BridgeRuntime::Join(const void* owner, std::function<void(Clock::time_point)> sweep) {
  std::lock_guard lock(mutex_);
  sweeps_[owner] = std::move(sweep);
}

// Must not be called from the owner's own task or sweep, which would wait for itself to finish.
void BridgeRuntime::Leave(const void* owner) {
  std::unique_lock lock(mutex_);
  sweeps_.erase(owner);
  if (auto home = homes_.find(owner); home != homes_.end()) {
    queued_tasks_ -= std::erase_if(pool_[home->second]->tasks,
                                   [owner](const Task& task) { return task.owner == owner; });
  }
  ++leaving_;
  settled_.wait(lock, [&] {
    return sweeping_ != owner &&
           std::find(running_.begin(), running_.end(), owner) == running_.end();
  });
  --leaving_;
  // Gone for good: a later post of the same address (another owner) is placed afresh.
  if (auto home = homes_.find(owner); home != homes_.end()) {
    // Looked up again because the wait released mutex_ and homes_ may have changed.
    --pool_[home->second]->owners;
    homes_.erase(home);
  }
}

size_t BridgeRuntime::Backlog() const {
  std::lock_guard lock(mutex_);
  return queued_tasks_ + running_.size();
}

void BridgeRuntime::Work(Worker& worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    worker.work.wait(lock, [&] { return ending_ || !worker.tasks.empty(); });
    if (ending_) return;
    Task task = std::move(worker.tasks.front());
    worker.tasks.pop_front();
    --queued_tasks_;
    // Recorded before the unlock, so Leave finds a task either queued or running, with no gap
    // between.
    running_.push_back(task.owner);
    lock.unlock();
    task.run();
    task.run = nullptr;  // whatever it holds goes before its owner may
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), task.owner));
    if (leaving_ > 0) settled_.notify_all();
  }
}

void BridgeRuntime::Sweep() {
  std::unique_lock lock(mutex_);
  Clock::time_point next = Clock::now();
  for (;;) {
    // Advancing from the previous due time avoids drift: after a 20 ms pass begun at 50, the next
    // is still due at 100.
    next += kSweepPeriod;
    // A stall (a suspended machine) does not turn into a burst of sweeps.
    if (next < Clock::now()) next = Clock::now() + kSweepPeriod;
    if (ticks_.wait_until(lock, next, [&] { return ending_; })) return;
    const Clock::time_point now = Clock::now();
    // One owner at a time, without the lock: an owner may leave meanwhile (not the one
    // being swept: Leave waits for it).
    const void* after = nullptr;
    for (;;) {
      // Searching by key, not keeping an iterator, stays valid when Join or Leave changes the map
      // during the unlocked sweep.
      auto it = after == nullptr ? sweeps_.begin() : sweeps_.upper_bound(after);
      if (it == sweeps_.end()) break;
      after = it->first;
      sweeping_ = it->first;
      // A copy, since Leave may erase the map entry while the sweep is running.
      std::function<void(Clock::time_point)> sweep = it->second;
      lock.unlock();
      sweep(now);
      lock.lock();
      sweeping_ = nullptr;
      if (leaving_ > 0) settled_.notify_all();
      if (ending_) return;
    }
  }
}

}  // namespace brivex_gateway
