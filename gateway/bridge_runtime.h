// The few threads every module bridge of the process shares, created on first use: a pool
// for the work that may block (opening a connection waits up to 2 s for the module's
// opening test, and the library refuses opens inside its callbacks), and one housekeeping
// thread that looks at every registered module a few times a second (due reopens, silent
// modules, command steps that got no answer, the snapshot's maximum interval).
//
// The pool has max(kWorkers, hardware_concurrency) workers, and each owner (a module) has
// one of them for good (the one with the fewest owners when it first posts): the library
// puts the connections opened from one thread on one event loop, and gives different
// opening threads different loops, up to one per core, so the modules spread over the
// loops and the callbacks of one module keep coming from one loop thread.
//
// Everything else a module does runs in the library's callbacks, on its event thread. Those
// never touch the MQTT client: a publish goes into a queue that one thread of its own hands
// to the link, so that a busy broker connection can hold back no module's replies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivex_gateway {

class MqttLink;

class BridgeRuntime {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWorkers = 4;  // the fewest workers; one per core where there are more
  static constexpr std::chrono::milliseconds kSweepPeriod{50};

  // The process's runtime; its threads start with the first call.
  static BridgeRuntime& Shared();

  BridgeRuntime();
  ~BridgeRuntime();  // ends the threads; every owner must have left by then
  BridgeRuntime(const BridgeRuntime&) = delete;
  BridgeRuntime& operator=(const BridgeRuntime&) = delete;

  // Runs `task` on the owner's worker, in the order posted. `owner` names whom it belongs
  // to; the tasks of one owner run one at a time, on one thread.
  void Post(const void* owner, std::function<void()> task);
  // `sweep` runs on the housekeeping thread every kSweepPeriod until Leave.
  void Join(const void* owner, std::function<void(Clock::time_point)> sweep);
  // Drops the owner's tasks not started yet and its sweep, and waits for any of them
  // still running. No task or sweep of the owner runs once it returns.
  void Leave(const void* owner);

  // Hands the message to `link` soon, in the order published. Never blocks for long.
  void Publish(MqttLink* link, std::string topic, std::string payload, bool retain);
  // Waits until everything published before the call has been handed over (before a link
  // goes); what others publish meanwhile does not keep it waiting.
  void WaitPublished();

  // Tasks posted and not finished (for tests and the statistics of a busy pool).
  size_t Backlog() const;

 private:
  struct Task {
    const void* owner;
    std::function<void()> run;
  };
  struct Message {
    MqttLink* link;
    std::string topic, payload;
    bool retain;
  };
  // A worker's own queue: the tasks of the owners whose worker it is.
  struct Worker {
    std::deque<Task> tasks;
    std::condition_variable work;  // tasks or the end
    size_t owners = 0;             // owners whose worker it is
  };
  // The owner's worker, chosen on its first post; mutex_ held.
  Worker& HomeLocked(const void* owner);
  void Work(Worker& worker);
  void Sweep();
  void HandOver();

  mutable std::mutex mutex_;
  std::condition_variable ticks_;    // the end, for the housekeeping thread
  std::condition_variable settled_;  // a task or a sweep finished, for Leave
  int leaving_ = 0;                  // Leave calls waiting
  bool ending_ = false;
  std::vector<std::unique_ptr<Worker>> pool_;  // fixed once the threads have started
  std::map<const void*, size_t> homes_;        // owner -> its worker in pool_, until Leave
  size_t queued_tasks_ = 0;                    // tasks in the workers' queues
  std::vector<const void*> running_;           // owners of the tasks under way
  std::map<const void*, std::function<void(Clock::time_point)>> sweeps_;
  const void* sweeping_ = nullptr;  // the owner whose sweep runs now
  std::vector<std::thread> workers_;
  std::thread sweeper_;

  std::mutex publish_mutex_;
  std::condition_variable published_;
  bool publish_ending_ = false;
  std::vector<Message> outbox_;
  uint64_t queued_ = 0;  // messages published so far
  uint64_t handed_ = 0;  // of those, handed to their link
  std::thread publisher_;
};

}  // namespace brivex_gateway
