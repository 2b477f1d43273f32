// The cell core on its own, with fronts of the test's own: the full-queue policy of a
// front's event queue, a blocked front that holds back neither polling nor another front,
// and the one command path giving every command exactly one result, whichever front sent
// it and whatever happens to the module meanwhile.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/cell_set.h"
#include "core/event_hub.h"
#include "core/event_queue.h"
#include "front.h"
#include "gtest/gtest.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using brivex_gateway::CellEvent;
using brivex_gateway::CellSet;
using brivex_gateway::CellStatus;
using brivex_gateway::CommandReceipt;
using brivex_gateway::CommandTicket;
using brivex_gateway::EventHub;
using brivex_gateway::EventQueue;
using brivex_gateway::FrontId;
using brivex_gateway::ModuleConfig;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = CellEvent::Kind;

bool Eventually(const std::function<bool()>& done, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// --- The queue's policy when the front falls behind ---

CellEvent Event(Kind kind, const std::shared_ptr<const ModuleConfig>& cell, uint16_t inputs = 0) {
  CellEvent event;
  event.kind = kind;
  event.config = cell;
  event.values.inputs = inputs;
  event.changes.inputs = inputs;
  event.ticket = inputs;
  return event;
}

std::vector<Kind> Kinds(const EventQueue::Batch& batch) {
  std::vector<Kind> kinds;
  for (const CellEvent& event : batch.events) kinds.push_back(event.kind);
  return kinds;
}

TEST(GatewayEventQueue, ValuesCoalescePerCellAndKeepTheirOrderWithStatus) {
  auto a = std::make_shared<const ModuleConfig>();
  auto b = std::make_shared<const ModuleConfig>();
  EventQueue queue(100);
  queue.Push(Event(Kind::Values, a, 0x0001));
  queue.Push(Event(Kind::Values, b, 0x0010));
  queue.Push(Event(Kind::Values, a, 0x0002));  // merges into a's first
  queue.Push(Event(Kind::Status, a));
  queue.Push(Event(Kind::Values, a, 0x0004));  // after a's status: queued on its own
  queue.Push(Event(Kind::Values, b, 0x0020));  // b's values are still open: merges
  EventQueue::Batch batch;
  ASSERT_TRUE(queue.Take(&batch));
  EXPECT_FALSE(batch.resync);
  ASSERT_EQ(Kinds(batch),
            (std::vector<Kind>{Kind::Values, Kind::Values, Kind::Status, Kind::Values}));
  EXPECT_EQ(batch.events[0].config, a);
  EXPECT_EQ(batch.events[0].values.inputs, 0x0002) << "the latest values win";
  EXPECT_EQ(batch.events[0].changes.inputs, 0x0003) << "the changes add up";
  EXPECT_EQ(batch.events[1].config, b);
  EXPECT_EQ(batch.events[1].values.inputs, 0x0020);
  EXPECT_EQ(batch.events[1].changes.inputs, 0x0030);
  EXPECT_EQ(batch.events[3].values.inputs, 0x0004);
  queue.Done();

  // Once taken, a values event is closed: the next one is new.
  queue.Push(Event(Kind::Values, a, 0x0008));
  ASSERT_TRUE(queue.Take(&batch));
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].changes.inputs, 0x0008);
  EXPECT_EQ(queue.Overflows(), 0u);
}

TEST(GatewayEventQueue, OverflowDropsStateForAResyncButNeverACommandResult) {
  auto a = std::make_shared<const ModuleConfig>();
  constexpr size_t kCapacity = 4;
  EventQueue queue(kCapacity);
  queue.Push(Event(Kind::CommandDone, a, 1));
  for (size_t n = 0; n < kCapacity; ++n) {
    queue.Push(Event(Kind::Status, a));
    queue.Push(Event(Kind::Values, a, 0x0001));
  }
  queue.Push(Event(Kind::CommandDone, a, 2));
  queue.Push(Event(Kind::Identity, a));  // one past the bound: overflow
  EXPECT_EQ(queue.Overflows(), 1u);
  // Until the front takes its queue, what the snapshot will say is not queued again; a
  // result and a reload are.
  queue.Push(Event(Kind::Status, a));
  queue.Push(Event(Kind::Values, a, 0x0002));
  queue.Push(Event(Kind::CellsChanged, nullptr));
  queue.Push(Event(Kind::CommandDone, a, 3));

  EventQueue::Batch batch;
  ASSERT_TRUE(queue.Take(&batch));
  EXPECT_TRUE(batch.resync);
  ASSERT_EQ(Kinds(batch), (std::vector<Kind>{Kind::CommandDone, Kind::CommandDone,
                                             Kind::CellsChanged, Kind::CommandDone}));
  EXPECT_EQ(batch.events[0].ticket, 1u);
  EXPECT_EQ(batch.events[1].ticket, 2u);
  EXPECT_EQ(batch.events[3].ticket, 3u);
  queue.Done();

  // After the resync the queue takes everything again, from an empty bound.
  for (size_t n = 0; n < kCapacity; ++n) queue.Push(Event(Kind::Status, a));
  ASSERT_TRUE(queue.Take(&batch));
  EXPECT_FALSE(batch.resync);
  EXPECT_EQ(batch.events.size(), kCapacity);
  EXPECT_EQ(queue.Overflows(), 1u);
  queue.Done();
  queue.Close();
  EXPECT_FALSE(queue.Take(&batch));
}

// --- Fronts of the test's own ---

// Records what it is given; optionally blocks in OnEvent until released.
class RecordingFront : public brivex_gateway::Front {
 public:
  std::string Name() const override { return "recording"; }
  bool Start(brivex_gateway::CellAccess&, FrontId, std::string*) override { return true; }
  void Stop(std::chrono::milliseconds) override {}
  void OnEvent(const CellEvent& event) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      entered_changed_.notify_all();
      // Bounded: a test that forgets to release ends the block after a minute.
      released_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !blocked_; });
      ++counts_[event.kind];
      if (event.kind == Kind::CommandDone) results_[event.ticket].push_back(event);
    }
  }
  void OnResync() override {
    std::lock_guard lock(mutex_);
    ++resyncs_;
  }

  void Block() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      blocked_ = false;
    }
    released_changed_.notify_all();
  }
  // Waits until the front is inside OnEvent (blocked there, when Block was called).
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return entered_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ > 0; });
  }
  int Count(Kind kind) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  }
  int Resyncs() const {
    std::lock_guard lock(mutex_);
    return resyncs_;
  }
  std::map<CommandTicket, std::vector<CellEvent>> Results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable entered_changed_, released_changed_;
  bool blocked_ = false;
  int entered_ = 0, resyncs_ = 0;
  std::map<Kind, int> counts_;
  std::map<CommandTicket, std::vector<CellEvent>> results_;
};

ModuleConfig Module(const std::string& name, const std::string& address, int period_ms) {
  ModuleConfig config;
  config.name = name;
  config.address = address;
  int a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(std::sscanf(address.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d), 4) << address;
  config.address_bytes = {a, b, c, d};
  config.period_ms = period_ms;
  config.analog_inputs = 0;
  config.commandable_outputs = 0x00FF;
  return config;
}

// Two fronts on one hub, and the cells.
class GatewayCellCore : public ::testing::Test {
 protected:
  void SetUp() override {
    a_id_ = hub_.Add(&a_);
    b_id_ = hub_.Add(&b_, 50);  // a small bound: b overflows soon when it blocks
    hub_.Start();
  }
  void TearDown() override {
    a_.Release();
    b_.Release();
    cells_.BeginStop();
    hub_.Stop();
    cells_.Join();
  }
  CellStatus Status(const std::string& name) const {
    for (const auto& cell : cells_.Cells())
      if (cell.config->name == name) return cell.status;
    return CellStatus::Error;
  }
  bool WaitOnline(const std::string& name) {
    return Eventually([&] { return Status(name) == CellStatus::Online; }, milliseconds(15000));
  }
  uint64_t Cycles(const std::string& name) const {
    for (const auto& cell : cells_.Cells())
      if (cell.config->name == name) return cell.stats.cycles;
    return 0;
  }
  // Every ticket of `front` answered exactly once, each with the front's own id.
  void ExpectOneResultEach(const RecordingFront& front, FrontId id,
                           const std::vector<CommandTicket>& tickets) {
    const auto results = front.Results();
    EXPECT_EQ(results.size(), tickets.size());
    for (const CommandTicket ticket : tickets) {
      SCOPED_TRACE(ticket);
      const auto it = results.find(ticket);
      ASSERT_NE(it, results.end()) << "no result";
      ASSERT_EQ(it->second.size(), 1u) << "more than one result";
      EXPECT_EQ(it->second[0].origin, id);
    }
  }

  RecordingFront a_, b_;
  FrontId a_id_ = -1, b_id_ = -1;
  EventHub hub_;
  CellSet cells_{&hub_};
};

// Front b blocks inside its first event for as long as the test holds it. Meanwhile the
// module is polled and front a gets values and the results of its commands. b's queue
// stays bounded: its values coalesce, and a flood of status events makes it resynchronise
// while a gets every one; b still gets every result of its own commands.
TEST_F(GatewayCellCore, ABlockedFrontHoldsBackNeitherPollingNorAnotherFront) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  b_.Block();
  cells_.Start({Module("m", module->Address(), 20)});
  ASSERT_TRUE(b_.WaitEntered());
  ASSERT_TRUE(WaitOnline("m"));

  // b sends commands while blocked: accepted, their results wait in its queue.
  std::vector<CommandTicket> b_tickets;
  for (CommandTicket t = 1; t <= 3; ++t) {
    const CommandReceipt receipt =
        cells_.Submit("m", {0x0001, static_cast<uint16_t>(t & 1)}, b_id_, t);
    ASSERT_TRUE(receipt.accepted()) << receipt.error;
    b_tickets.push_back(t);
  }

  const uint64_t cycles = Cycles("m");
  const int values = a_.Count(Kind::Values);
  std::vector<CommandTicket> a_tickets;
  // Input changes and commands, a through its own path, until a has seen enough of both.
  const Clock::time_point deadline = Clock::now() + milliseconds(30000);
  uint16_t inputs = 0;
  while (Clock::now() < deadline && (a_.Count(Kind::Values) < values + 20 ||
                                     a_.Results().size() < 10 || Cycles("m") < cycles + 50)) {
    inputs = static_cast<uint16_t>(inputs ^ 0x0001);
    module->SetInputs(inputs);
    if (a_tickets.size() == a_.Results().size() && a_tickets.size() < 10) {
      const CommandTicket ticket = 100 + a_tickets.size();
      ASSERT_TRUE(
          cells_.Submit("m", {0x0002, static_cast<uint16_t>(ticket & 1 ? 2 : 0)}, a_id_, ticket)
              .accepted());
      a_tickets.push_back(ticket);
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(a_.Count(Kind::Values), values + 20);
  EXPECT_GE(Cycles("m"), cycles + 50);
  // b is still inside its first event: it has handled nothing at all.
  EXPECT_EQ(b_.Count(Kind::Values) + b_.Count(Kind::Status) + b_.Count(Kind::CellsChanged), 0);
  EXPECT_TRUE(b_.Results().empty());
  ExpectOneResultEach(a_, a_id_, a_tickets);

  // A cell whose status flaps past b's bound (emitted as a cell would).
  auto flapping = std::make_shared<const ModuleConfig>(Module("flap", "127.0.0.1", 50));
  const int statuses = a_.Count(Kind::Status);
  for (int n = 0; n < 60; ++n) {
    CellEvent event;
    event.kind = Kind::Status;
    event.config = flapping;
    event.status = n % 2 ? CellStatus::Online : CellStatus::Offline;
    hub_.Emit(event);
  }
  hub_.WaitDelivered(a_id_);
  EXPECT_EQ(a_.Count(Kind::Status), statuses + 60);
  EXPECT_EQ(hub_.Overflows(a_id_), 0u);
  EXPECT_EQ(hub_.Overflows(b_id_), 1u);

  b_.Release();
  hub_.WaitDelivered(b_id_);
  EXPECT_EQ(b_.Resyncs(), 1);
  ExpectOneResultEach(b_, b_id_, b_tickets);
  // Coalesced: no more values events than the events between them, though a got dozens.
  EXPECT_LE(b_.Count(Kind::Values),
            b_.Count(Kind::Status) + static_cast<int>(b_tickets.size()) + 1);
  ExpectOneResultEach(a_, a_id_, a_tickets);  // and none of b's
}

// The same command path for both fronts, in each way a command can end: carried out,
// refused (offline, not commandable, unknown module), failed because the module went
// away mid-command, or answered by a stop or a reload that takes the module out.
TEST_F(GatewayCellCore, EveryCommandGetsExactlyOneResultWhicheverFrontSentIt) {
  auto fast = StartSimulatorOnFreeLoopback();
  auto slow = StartSimulatorOnFreeLoopback();
  auto lost = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(fast && slow && lost);
  cells_.Start({Module("fast", fast->Address(), 50), Module("slow", slow->Address(), 50),
                Module("lost", lost->Address(), 50), Module("dead", RandomLoopbackAddress(), 50)});
  ASSERT_TRUE(WaitOnline("fast") && WaitOnline("slow") && WaitOnline("lost"));
  std::map<FrontId, std::vector<CommandTicket>> accepted;
  CommandTicket next = 0;
  auto submit = [&](const std::string& name, uint16_t mask, FrontId from) {
    const CommandTicket ticket = ++next;
    const CommandReceipt receipt = cells_.Submit(name, {mask, mask}, from, ticket);
    if (receipt.accepted()) accepted[from].push_back(ticket);
    return receipt;
  };

  // Refused at once, and that is the only result: no event follows.
  struct Refusal {
    const char* what;
    const char* module;
    uint16_t mask;
    CommandReceipt::Outcome outcome;
    const char* error;
  };
  const Refusal refusals[] = {
      {"a module never reached", "dead", 0x0001, CommandReceipt::Outcome::Refused, "module "},
      {"an output not commandable", "fast", 0x0100, CommandReceipt::Outcome::Refused,
       "not commandable"},
      {"no output at all", "fast", 0x0000, CommandReceipt::Outcome::Refused, "no output"},
      {"a module not configured", "nobody", 0x0001, CommandReceipt::Outcome::NoSuchModule, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    for (const FrontId from : {a_id_, b_id_}) {
      const CommandReceipt receipt = submit(r.module, r.mask, from);
      EXPECT_EQ(receipt.outcome, r.outcome);
      EXPECT_NE(receipt.error.find(r.error), std::string::npos) << receipt.error;
    }
  }

  // Carried out, from either front.
  for (int n = 0; n < 3; ++n)
    for (const FrontId from : {a_id_, b_id_})
      ASSERT_TRUE(submit("fast", static_cast<uint16_t>(1u << n), from).accepted());

  // Under way when the module goes: each answer late, then the module gone.
  sim::Faults late;
  late.reply_delay_ms = 1500;
  lost->SetFaults(late);
  slow->SetFaults(late);
  for (const FrontId from : {a_id_, b_id_}) {
    ASSERT_TRUE(submit("lost", 0x0001, from).accepted());
    ASSERT_TRUE(submit("slow", 0x0001, from).accepted());
  }
  lost->Stop();

  // A reload that takes "slow" out while its commands wait: answered as removed.
  std::vector<ModuleConfig> kept = {Module("fast", fast->Address(), 50),
                                    Module("lost", lost->Address(), 50),
                                    Module("dead", RandomLoopbackAddress(), 50)};
  kept[2].address = "127.0.0.1";  // changed: restarted
  kept[2].address_bytes = {127, 0, 0, 1};
  const CellSet::Change change = cells_.Apply(kept);
  EXPECT_EQ(change.removed, std::vector<std::string>{"slow"});
  EXPECT_EQ(change.changed, std::vector<std::string>{"dead"});
  EXPECT_EQ(submit("slow", 0x0001, a_id_).outcome, CommandReceipt::Outcome::NoSuchModule);

  // Waiting on "fast" when the gateway stops: answered "gateway stopped". Every earlier
  // command has ended first, so that the count cannot be passed by these two.
  ASSERT_TRUE(Eventually(
      [&] {
        return a_.Results().size() + b_.Results().size() ==
               accepted[a_id_].size() + accepted[b_id_].size();
      },
      milliseconds(30000)))
      << "the commands before the stop did not all end";
  fast->SetFaults(late);
  for (const FrontId from : {a_id_, b_id_}) ASSERT_TRUE(submit("fast", 0x0004, from).accepted());
  cells_.BeginStop();
  EXPECT_FALSE(submit("fast", 0x0001, a_id_).accepted());
  hub_.WaitDelivered(a_id_);
  hub_.WaitDelivered(b_id_);

  ExpectOneResultEach(a_, a_id_, accepted[a_id_]);
  ExpectOneResultEach(b_, b_id_, accepted[b_id_]);
  // How each ended, by the module it was for (the same for both fronts).
  auto errors = [](const RecordingFront& front) {
    std::vector<std::string> list;
    for (const auto& [ticket, events] : front.Results())
      list.push_back(events[0].ok ? "ok" : events[0].error);
    return list;
  };
  for (const RecordingFront* front : {&a_, &b_}) {
    const std::vector<std::string> ended = errors(*front);
    ASSERT_EQ(ended.size(), 6u);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(ended[n], "ok");
    // Under way: lost with the request pending; waiting behind it: the module offline.
    EXPECT_TRUE(ended[3].find("lost while the request was pending") != std::string::npos ||
                ended[3].find("module offline") != std::string::npos)
        << ended[3];
    EXPECT_EQ(ended[4], brivex_gateway::kStopRemoved);
    EXPECT_EQ(ended[5], brivex_gateway::kStopGatewayStopped);
  }
}

}  // namespace
}  // namespace brivex::test
