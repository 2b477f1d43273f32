// What the gateway leaves retained on the broker once nobody polls a module any more: a
// snapshot that still says "online", or the topics of a module taken out of the file.
// Checked on a real broker across reloads and restarts of the gateway.
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using std::chrono::milliseconds;

bool SaysOnline(const std::string& state) {
  const nlohmann::json snapshot = nlohmann::json::parse(state, nullptr, false);
  return snapshot.is_object() && snapshot.value("status", "") == "online";
}

class RetainedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = FreeLoopbackPort();
    broker_ = std::make_unique<Broker>(dir_, port_);
    ASSERT_TRUE(broker_->Start());
    watch_ = std::make_unique<Client>(port_);
    ASSERT_TRUE(watch_->Subscribe("plant/#"));
  }

  // A module "m" polled by a gateway, its snapshot on the broker saying online.
  void StartOnline(const std::string& config, const std::string& module) {
    gateway_ = std::make_unique<Gateway>(dir_, config);
    ASSERT_TRUE(gateway_->Start({"NOTIFY_SOCKET=" + notify_.path()}));
    ASSERT_EQ(notify_.Next(milliseconds(5000)), "READY=1") << gateway_->Log();
    ASSERT_TRUE(watch_->WaitFor("plant/" + module + "/state", [](const Message& m) {
      return SaysOnline(m.payload);
    })) << Context();
  }

  void StopGateway(int signal_number) {
    gateway_->Signal(signal_number);
    const std::optional<int> status = gateway_->WaitExit(milliseconds(10000));
    ASSERT_TRUE(status) << gateway_->Log();
    if (signal_number == SIGTERM) {
      EXPECT_EQ(*status, 0) << gateway_->Log();
    }
    // What it said on the notification socket is not for the next one to read.
    for (int i = 0; i < 10 && notify_.Next(milliseconds(100)); ++i) {
    }
  }

  void Restart(const std::string& config) {
    gateway_ = std::make_unique<Gateway>(dir_, config);
    ASSERT_TRUE(gateway_->Start({"NOTIFY_SOCKET=" + notify_.path()}));
    ASSERT_EQ(notify_.Next(milliseconds(5000)), "READY=1") << gateway_->Log();
  }

  // A subscriber that comes now: what the broker holds retained under `filter`, once
  // `present` (a topic it must hold) has come.
  std::map<std::string, std::string> RetainedNow(const std::string& filter,
                                                 const std::string& present) {
    Client late(port_);
    EXPECT_TRUE(late.Subscribe(filter));
    EXPECT_TRUE(late.WaitFor(present, [](const Message& m) { return m.retained; })) << late.Dump();
    std::this_thread::sleep_for(milliseconds(300));  // the rest of the retained burst
    std::map<std::string, std::string> held;
    for (const Message& m : late.All())
      if (m.retained) held[m.topic] = m.payload;
    return held;
  }

  std::string Context() const {
    return "received:\n" + watch_->Dump() + "gateway log:\n" + (gateway_ ? gateway_->Log() : "");
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Broker> broker_;
  NotifySocket notify_{dir_};
  std::unique_ptr<Client> watch_;
  std::unique_ptr<Gateway> gateway_;
};

// A module nobody reaches any more, right after a reload or a restart: the retained snapshot
// must stop saying "online" (the new bridge was never online, so it never publishes an
// offline snapshot over the last values).
TEST_F(RetainedTest, SnapshotStopsSayingOnlineWhenTheModuleIsNoLongerReached) {
  const struct {
    const char* what;
    bool restart;  // after SIGKILL, the module gone meanwhile; else a reload
  } cases[] = {
      {"reload to an address where nothing listens", false},
      {"restart after SIGKILL, the module gone meanwhile", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<sim::SimulatedModule> module = StartSimulatorOnFreeLoopback();
    ASSERT_TRUE(module);
    const std::string mqtt = MqttSection(port_, "plant");
    ASSERT_NO_FATAL_FAILURE(
        StartOnline(mqtt + ModuleSection("m", module->Address(), "period_ms = 50"), "m"));
    watch_->Clear();
    const std::string silent = mqtt + ModuleSection("m", RandomLoopbackAddress(), "period_ms = 50");
    if (c.restart) {
      // The gateway first: once the module is gone, it would say so itself.
      ASSERT_NO_FATAL_FAILURE(StopGateway(SIGKILL));
      module.reset();
      ASSERT_NO_FATAL_FAILURE(Restart(silent));
    } else {
      dir_.Write("gateway.toml", silent);
      gateway_->Signal(SIGHUP);
      ASSERT_TRUE(notify_.Next(milliseconds(5000))) << gateway_->Log();  // RELOADING=1
      ASSERT_EQ(notify_.Next(milliseconds(15000)), "READY=1") << gateway_->Log();
    }
    EXPECT_TRUE(watch_->WaitFor(
        "plant/m/state", [](const Message& m) { return !SaysOnline(m.payload); },
        milliseconds(15000)))
        << Context();
    const std::map<std::string, std::string> held = RetainedNow("plant/m/#", "plant/m/status");
    ASSERT_TRUE(held.count("plant/m/state")) << Context();
    EXPECT_FALSE(SaysOnline(held.at("plant/m/state"))) << held.at("plant/m/state");
    EXPECT_NE(held.at("plant/m/status"), "online");
    ASSERT_NO_FATAL_FAILURE(StopGateway(SIGTERM));
  }
}

// What the file no longer names while the gateway was stopped is cleared at its start: a
// module's every retained topic, or the channels an entry no longer publishes.
TEST_F(RetainedTest, TopicsNobodyPollsAfterARestartAreCleared) {
  const struct {
    const char* what;
    std::string after;                  // the "keep" module's entry after the restart
    bool gone_stays;                    // "gone" still in the file
    std::vector<std::string> cleared;   // under plant/
    std::vector<std::string> retained;  // under plant/
  } cases[] = {
      {"module taken out of the file",
       "",
       false,
       {"gone/status", "gone/status/reason", "gone/state", "gone/di/0", "gone/do/15", "gone/ai/3"},
       {"keep/status", "keep/state", "keep/di/0", "keep/ai/3"}},
      {"analog inputs and outputs taken out of an entry",
       "analog_inputs = [0]\ndigital_outputs = false",
       true,
       {"keep/ai/3", "keep/ai/15", "keep/do/0", "keep/do/15"},
       {"keep/ai/0", "keep/di/0", "keep/state", "gone/status", "gone/ai/3"}},
  };
  std::unique_ptr<sim::SimulatedModule> keep = StartSimulatorOnFreeLoopback();
  std::unique_ptr<sim::SimulatedModule> gone = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(keep && gone);
  const std::string mqtt = MqttSection(port_, "plant");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string both = mqtt + ModuleSection("keep", keep->Address(), "period_ms = 50") +
                             ModuleSection("gone", gone->Address(), "period_ms = 50");
    ASSERT_NO_FATAL_FAILURE(StartOnline(both, "keep"));
    ASSERT_TRUE(watch_->WaitFor("plant/gone/state", [](const Message& m) {
      return SaysOnline(m.payload);
    })) << Context();
    ASSERT_TRUE(watch_->WaitFor("plant/keep/ai/15")) << Context();
    ASSERT_TRUE(watch_->WaitFor("plant/gone/ai/3")) << Context();
    watch_->Clear();
    const std::string after =
        mqtt + ModuleSection("keep", keep->Address(), "period_ms = 50\n" + c.after) +
        (c.gone_stays ? ModuleSection("gone", gone->Address(), "period_ms = 50") : "");
    ASSERT_NO_FATAL_FAILURE(StopGateway(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(Restart(after));
    for (const std::string& topic : c.cleared)
      EXPECT_TRUE(watch_->WaitPayload("plant/" + topic, "", milliseconds(10000))) << topic << "\n"
                                                                                  << Context();
    ASSERT_TRUE(watch_->WaitPayload("plant/keep/status", "online")) << Context();
    const std::map<std::string, std::string> held = RetainedNow("plant/#", "plant/keep/status");
    for (const std::string& topic : c.cleared) EXPECT_EQ(held.count("plant/" + topic), 0u) << topic;
    for (const std::string& topic : c.retained)
      EXPECT_EQ(held.count("plant/" + topic), 1u) << topic;
    std::set<std::string> left;
    for (const auto& [topic, payload] : held)
      if (topic.rfind("plant/gone/", 0) == 0) left.insert(topic);
    if (!c.gone_stays) {
      EXPECT_TRUE(left.empty()) << "still retained: " << *left.begin();
    }
    ASSERT_NO_FATAL_FAILURE(StopGateway(SIGTERM));
    // The next case starts from what this one left.
    watch_->Clear();
  }
}

// The list of what the gateway holds is read from the broker, where anyone allowed to
// publish may have forged it: only module names of its own prefix, listed under its own
// client id, are cleared; its own status never.
TEST_F(RetainedTest, AForgedListClearsNothingOutsideTheGatewaysModules) {
  const struct {
    const char* what;
    std::string index;
    bool stale_cleared;  // the list's entry "stale" (of this gateway) is taken at its word
  } cases[] = {
      {"another gateway's list", R"({"client_id":"gw-other","modules":{"victim":{"di":true}}})",
       false},
      {"names that are not a module's",
       R"({"client_id":"gw-plant","modules":{"gateway":{"state":true},"+":{},"#":{},"":{},)"
       R"("victim/di":{},"stale":{}}})",
       true},
      {"fields of the wrong type",
       R"({"client_id":"gw-plant","modules":{"stale":{"di":"yes","ai":[-1,16,"3",1e300]}}})", true},
      {"not an object", R"(["victim"])", false},
      {"modules not an object", R"({"client_id":"gw-plant","modules":["victim"]})", false},
  };
  std::unique_ptr<sim::SimulatedModule> module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  const std::string config =
      MqttSection(port_, "plant") + ModuleSection("m", module->Address(), "period_ms = 50");
  const std::string victims[] = {"plant/victim/status", "plant/victim/di/0",
                                 "plant/victim/di/status", "plant/stale/di/0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& topic : victims)
      ASSERT_TRUE(Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -q 1 -r -t " +
                        topic + " -m kept"));
    ASSERT_TRUE(Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -q 1 -r -t " +
                      "plant/stale/status -m offline"));
    dir_.Write("index.json", c.index);
    ASSERT_TRUE(Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) +
                      " -q 1 -r -t plant/gateway/modules -f " + dir_.path() + "/index.json"));
    watch_->Clear();
    ASSERT_NO_FATAL_FAILURE(StartOnline(config, "m"));
    if (c.stale_cleared) {
      EXPECT_TRUE(watch_->WaitPayload("plant/stale/status", "")) << Context();
    }
    const std::map<std::string, std::string> held = RetainedNow("plant/#", "plant/m/status");
    EXPECT_EQ(held.count("plant/stale/status"), c.stale_cleared ? 0u : 1u);
    for (const std::string& topic : victims) EXPECT_EQ(held.count(topic), 1u) << topic;
    EXPECT_EQ(held.count("plant/gateway/status") ? held.at("plant/gateway/status") : "", "online");
    ASSERT_NO_FATAL_FAILURE(StopGateway(SIGTERM));
  }
}

}  // namespace
}  // namespace brivex::test
