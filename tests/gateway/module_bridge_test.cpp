// A module's cell in this process against simulated modules: who the module is and how its
// link does, as the rest of the gateway reads them. Most need no broker and no front: the
// cell's events go to a sink that counts them.
#include <mosquitto.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/cell.h"
#include "gateway.h"
#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using brivex_gateway::CellEvent;
using brivex_gateway::ModuleIdentity;
using brivex_gateway::ModuleStats;
using Clock = std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& done, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

brivex_gateway::ModuleConfig Module(const std::string& address, int period_ms) {
  brivex_gateway::ModuleConfig config;
  config.name = "m";
  config.address = address;
  int a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(std::sscanf(address.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d), 4) << address;
  config.address_bytes = {a, b, c, d};
  config.period_ms = period_ms;
  config.analog_inputs = 0;
  return config;
}

// A cell and what it emits: its identity events counted.
class CountedCell : public brivex_gateway::EventSink {
 public:
  explicit CountedCell(const brivex_gateway::ModuleConfig& config)
      : cell_(std::make_shared<const brivex_gateway::ModuleConfig>(config), this) {}
  void Emit(CellEvent event) override {
    if (event.kind == CellEvent::Kind::Identity) ++announced;
  }
  void Start() { cell_.Start(); }
  ModuleIdentity Identity() const { return cell_.Identity(); }
  ModuleStats Stats() const { return cell_.Stats(); }
  void Switch(int output, bool on) {
    cell_.Submit({static_cast<uint16_t>(1u << output), static_cast<uint16_t>(on << output)}, 0,
                 ++tickets_);
  }
  std::atomic<int> announced{0};

 private:
  brivex_gateway::CommandTicket tickets_ = 0;
  brivex_gateway::Cell cell_;  // last: stopped before the counter goes
};

class GatewayBridgeTest : public ::testing::Test {};

TEST_F(GatewayBridgeTest, IdentityIsReadPerConnectionAndAnnouncedWhenItChanges) {
  sim::Options brivex2;
  brivex2.identity.model = 2;
  brivex2.identity.version = {0, 3, 0, 1};
  brivex2.identity.mac = {0x00, 0x50, 0xC2, 0xAB, 0xCD, 0x0F};
  const std::string name = "PRESS-7";
  brivex2.identity.name = {};
  std::copy(name.begin(), name.end(), brivex2.identity.name.begin());
  sim::Options foreign;
  foreign.identity.type = 9;
  foreign.identity.model = 1;
  struct Case {
    const char* what;
    sim::Options options;
    ModuleIdentity expected;
  };
  const Case cases[] = {
      {"the simulator's defaults", {}, {true, "00:50:C2:12:34:56", "Brivex", "2.5", "BRIVEX-SIM"}},
      {"a Brivex 2", brivex2, {true, "00:50:C2:AB:CD:0F", "Brivex 2", "3.1", "PRESS-7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto module = StartSimulatorOnFreeLoopback(c.options);
    ASSERT_TRUE(module);
    CountedCell bridge(Module(module->Address(), 100));
    std::atomic<int>& announced = bridge.announced;
    EXPECT_FALSE(bridge.Identity().known);
    bridge.Start();
    ASSERT_TRUE(Eventually([&] { return bridge.Identity().known; }, milliseconds(10000)));
    EXPECT_EQ(bridge.Identity(), c.expected);
    // Announced once it became known.
    EXPECT_TRUE(Eventually([&] { return announced == 1; }, milliseconds(1000)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(announced, 1) << "announced again without a change";
  }

  // The same address, another module behind it: read again after the reconnect, and
  // announced again because it changed.
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  const std::string address = module->Address();
  CountedCell bridge(Module(address, 100));
  std::atomic<int>& announced = bridge.announced;
  bridge.Start();
  ASSERT_TRUE(Eventually([&] { return announced == 1; }, milliseconds(10000)));
  module->Stop();
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().status == "offline"; }, milliseconds(15000)));
  sim::Options replaced = brivex2;
  replaced.address = address;
  module = std::make_unique<sim::SimulatedModule>(replaced);
  std::string error;
  ASSERT_TRUE(module->Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return announced == 2; }, milliseconds(35000)));
  EXPECT_EQ(bridge.Identity().mac, "00:50:C2:AB:CD:0F");
  EXPECT_EQ(bridge.Stats().reconnects, 1u);
}

TEST_F(GatewayBridgeTest, StatsFollowPollingSilenceAndReturn) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  constexpr int kPeriodMs = 50;
  CountedCell bridge(Module(module->Address(), kPeriodMs));
  EXPECT_EQ(bridge.Stats().status, "offline");
  bridge.Start();
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().status == "online"; }, milliseconds(10000)));

  // About one cycle a period (the machine may be loaded: a wide margin).
  const ModuleStats before = bridge.Stats();
  std::this_thread::sleep_for(milliseconds(1000));
  const ModuleStats after = bridge.Stats();
  const uint64_t cycles = after.cycles - before.cycles;
  EXPECT_GE(cycles, 10u);
  EXPECT_LE(cycles, 25u);
  EXPECT_GT(after.last_rtt_ms, 0);
  EXPECT_LT(after.last_rtt_ms, kPeriodMs);
  EXPECT_GT(after.rtt_sum_ms, before.rtt_sum_ms);
  EXPECT_LT(after.rtt_sum_ms / static_cast<double>(after.cycles), kPeriodMs);
  ASSERT_TRUE(after.last_seen);
  EXPECT_LT(std::chrono::system_clock::now() - *after.last_seen, milliseconds(500));
  EXPECT_EQ(after.errors, 0u);
  EXPECT_EQ(after.timeouts, 0u);
  EXPECT_EQ(after.commands_waiting, 0u);

  // Connected but silent: offline after the silence bound (4 s at this period), counted
  // as a time-out and an error, and no cycles meanwhile.
  sim::Faults mute;
  mute.no_reply = true;
  module->SetFaults(mute);
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().status == "offline"; }, milliseconds(8000)));
  const ModuleStats silent = bridge.Stats();
  EXPECT_GE(silent.timeouts, 1u);
  EXPECT_GE(silent.errors, 1u);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(bridge.Stats().cycles, silent.cycles);

  // The answer it owes never comes, so the library ends that link, and the bridge opens a
  // new one (a silent module kept on its old link would be watched for ever): back, one
  // reconnect.
  module->SetFaults({});
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().status == "online"; }, milliseconds(15000)));
  EXPECT_EQ(bridge.Stats().reconnects, 1u);
  EXPECT_EQ(module->GetCounters().main_clients_accepted, 2);
  EXPECT_GT(bridge.Stats().cycles, silent.cycles);
}

// A slow module (each answer 1.8 s late, within the library's wait) given one command after
// another: the steps of a command (read, write, read back) go before the polls, so for
// seconds only step answers come. They are answers: the module stays online.
TEST_F(GatewayBridgeTest, CommandAnswersFromASlowModuleKeepItOnline) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  brivex_gateway::ModuleConfig config = Module(module->Address(), 200);
  config.commandable_outputs = 0x0001;
  CountedCell bridge(config);
  bridge.Start();
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().status == "online"; }, milliseconds(10000)));
  sim::Faults slow;
  slow.reply_delay_ms = 1800;
  module->SetFaults(slow);

  const Clock::time_point end = Clock::now() + milliseconds(9000);
  bool on = false;
  while (Clock::now() < end && bridge.Stats().status == "online") {
    if (bridge.Stats().commands_waiting < 2) {
      on = !on;
      bridge.Switch(0, on);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  const ModuleStats after = bridge.Stats();
  EXPECT_EQ(after.status, "online");
  EXPECT_EQ(after.timeouts, 0u);
  module->SetFaults({});
}

// The round trip is measured from the request that was answered, also for a module slower
// than its polling period (whose cycles then go one right after the other).
TEST_F(GatewayBridgeTest, RoundTripIsTheAnsweredRequestsEvenPastThePeriod) {
  constexpr int kPeriodMs = 100;
  for (const int delay_ms : {0, 150, 250}) {
    SCOPED_TRACE(delay_ms);
    auto module = StartSimulatorOnFreeLoopback();
    ASSERT_TRUE(module);
    CountedCell bridge(Module(module->Address(), kPeriodMs));
    bridge.Start();
    ASSERT_TRUE(Eventually([&] { return bridge.Stats().status == "online"; }, milliseconds(10000)));
    sim::Faults slow;
    slow.reply_delay_ms = delay_ms;
    module->SetFaults(slow);
    // The answers asked for before the delay was set are through after one delayed one.
    const uint64_t set_at = bridge.Stats().cycles;
    ASSERT_TRUE(
        Eventually([&] { return bridge.Stats().cycles >= set_at + 2; }, milliseconds(5000)));
    const ModuleStats before = bridge.Stats();
    // Samples over a while: each one the latest exchange's, at least the module's delay.
    double least = 1e9, most = 0;
    const Clock::time_point end = Clock::now() + milliseconds(1500);
    while (Clock::now() < end) {
      const double rtt = bridge.Stats().last_rtt_ms;
      least = std::min(least, rtt);
      most = std::max(most, rtt);
      std::this_thread::sleep_for(milliseconds(37));
    }
    EXPECT_GE(least, delay_ms);
    EXPECT_LT(most, delay_ms + 1000);  // generous: a loaded machine
    const ModuleStats after = bridge.Stats();
    ASSERT_GT(after.cycles, before.cycles);
    const double average =
        (after.rtt_sum_ms - before.rtt_sum_ms) / static_cast<double>(after.cycles - before.cycles);
    EXPECT_GE(average, delay_ms);
    EXPECT_LT(average, delay_ms + 1000);
    if (delay_ms == 0) {
      EXPECT_LT(average, kPeriodMs);
    }
    EXPECT_EQ(after.timeouts, 0u);
  }
}

// Another host switches an output (here a second connection through the library, as a
// second program would): the cell sees it within a period or two, the MQTT front publishes
// it, and it is counted and logged once; the outputs the gateway switches itself count
// nothing. The gateway runs in this process.
TEST(GatewayBridgeOutputs, ChangesByAnotherWriterArePublishedCountedAndLoggedOnce) {
  TempDir dir;
  const int port = FreeLoopbackPort();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  Client client(port);  // first: it sets the MQTT library up
  ASSERT_TRUE(client.Subscribe("t/#"));
  brivex_gateway::Config gateway_config;
  gateway_config.mqtt.port = port;
  gateway_config.mqtt.client_id = "bridge-outputs-test";
  gateway_config.mqtt.prefix = "t";
  std::string error;
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  constexpr int kPeriodMs = 100;
  brivex_gateway::ModuleConfig config = Module(module->Address(), kPeriodMs);
  config.commandable_outputs = 0x0001;
  auto outputs = [&] {
    const std::vector<uint8_t> bytes = module->RegisterBytes(33);
    return bytes.size() == 2 ? bytes[0] << 8 | bytes[1] : -1;
  };
  auto state_output = [](int n, bool on) {
    return [n, on](const Message& m) {
      const nlohmann::json state = nlohmann::json::parse(m.payload, nullptr, false);
      // A snapshot from before the first connection has no outputs yet.
      return state.is_object() && state.contains("outputs") && state["outputs"].is_array() &&
             state["outputs"][n] == on;
    };
  };

  gateway_config.modules.push_back(config);
  auto stats = [](const brivex_gateway::Gateway& gateway) {
    return gateway.Snapshot().modules.at(0).second;
  };

  ::testing::internal::CaptureStderr();
  uint64_t counted = 0, counted_later = 0, counted_after_command = 0;
  {
    brivex_gateway::Gateway bridge(gateway_config, "");
    ASSERT_TRUE(bridge.Start(&error)) << error;
    ASSERT_TRUE(client.WaitPayload("t/m/status", "online")) << client.Dump();
    ASSERT_EQ(client.WaitFor("t/m/do/5"), "OFF");
    ASSERT_TRUE(client.WaitFor("t/m/state", state_output(5, false)));

    // The other writer: its own connection, which writes all sixteen outputs, 5 on.
    std::atomic<int> other_state{-1};
    ComID other = nullptr;
    std::array<int32_t, 4> address = config.address_bytes;
    ASSERT_TRUE(_Brivex_OpenConnection_MAINPORT(
        address.data(), [](void*, const RegisterImage*, ComID) {}, nullptr,
        [](void* user, int32_t state, ComID) {
          static_cast<std::atomic<int>*>(user)->store(state);
        },
        &other_state, &other));
    ASSERT_TRUE(Eventually([&] { return other_state == 1; }, milliseconds(5000)));
    client.Clear();
    std::array<uint8_t, 16> bytes{};
    bytes[5] = 1;
    ASSERT_TRUE(_Brivex_Write_OUTPUTS(bytes.data(), other));
    ASSERT_TRUE(_Brivex_SendData_MAINPORT(other));
    ASSERT_TRUE(Eventually([&] { return outputs() == 0x0020; }, milliseconds(3000)));
    EXPECT_EQ(client.WaitFor("t/m/do/5", nullptr, milliseconds(3000)), "ON") << client.Dump();
    EXPECT_TRUE(client.WaitFor("t/m/state", state_output(5, true), milliseconds(3000)))
        << client.Dump();
    EXPECT_TRUE(Eventually([&] { return stats(bridge).outputs_changed_by_others >= 1; },
                           milliseconds(3000)));
    counted = stats(bridge).outputs_changed_by_others;
    std::this_thread::sleep_for(milliseconds(5 * kPeriodMs));  // read again and again since
    counted_later = stats(bridge).outputs_changed_by_others;
    EXPECT_EQ(client.Received("t/m/do/5").size(), 1u) << client.Dump();
    _Brivex_CloseConnection(&other);

    // The gateway's own command: the other writer's output is kept (the write carries the
    // outputs as read), and nothing is counted.
    client.Clear();
    ASSERT_TRUE(client.Publish("t/m/do/0/set", "ON"));
    EXPECT_TRUE(client.WaitPayload("t/m/result", R"({"id":null,"ok":true})")) << client.Dump();
    EXPECT_EQ(client.WaitFor("t/m/do/0"), "ON");
    EXPECT_EQ(outputs(), 0x0021);
    std::this_thread::sleep_for(milliseconds(5 * kPeriodMs));
    counted_after_command = stats(bridge).outputs_changed_by_others;
    EXPECT_EQ(stats(bridge).timeouts, 0u);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(counted_later, 1u);
  EXPECT_EQ(counted_after_command, 1u);
  size_t lines = 0;
  for (size_t at = log.find("outputs changed by another writer"); at != std::string::npos;
       at = log.find("outputs changed by another writer", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("0x0000 -> 0x0020"), std::string::npos) << log;
}

TEST_F(GatewayBridgeTest, UnreachableModuleCountsFailedOpens) {
  CountedCell bridge(Module(RandomLoopbackAddress(), 100));
  bridge.Start();
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().status == "error"; }, milliseconds(10000)));
  EXPECT_GE(bridge.Stats().errors, 1u);
  EXPECT_EQ(bridge.Stats().cycles, 0u);
  EXPECT_FALSE(bridge.Stats().last_seen);
  EXPECT_FALSE(bridge.Identity().known);
}

}  // namespace
}  // namespace brivex::test
