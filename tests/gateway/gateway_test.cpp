// The gateway end to end: the program against a real mosquitto broker on loopback and
// simulated modules in this process.
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The module's outputs as it holds them (register OUTPUTS, address 33, big-endian).
uint16_t ModuleOutputs(const sim::SimulatedModule& module) {
  const std::vector<uint8_t> bytes = module.RegisterBytes(33);
  return bytes.size() == 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0xFFFF;
}

bool Near(const Message& message, double volts) {
  char* end = nullptr;
  const double value = std::strtod(message.payload.c_str(), &end);
  return end != message.payload.c_str() && std::fabs(value - volts) < 0.02;
}

// A broker, one simulated module "cell" (output 3 commandable, analog input 0 published
// with a 0.5 V deadband) and one module "ghost" at an address where nothing answers.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = FreeLoopbackPort();
    broker_ = std::make_unique<Broker>(dir_, port_);
    ASSERT_TRUE(broker_->Start());
    module_ = StartSimulatorOnFreeLoopback();
    ASSERT_TRUE(module_);
    module_->SetInputs(0x0001);
    module_->SetAnalogInput(0, 2.0f);
  }

  std::string Config(const std::string& mqtt_extra = "") {
    return MqttSection(port_, "plant", mqtt_extra) +
           ModuleSection("cell", module_->Address(),
                         "period_ms = 50\ncommandable_outputs = [3]\nanalog_inputs = [0]\n"
                         "deadband = 0.5\nmin_interval_ms = 200\nmax_interval_ms = 1500\n"
                         "di_names = { \"0\" = \"door\" }") +
           ModuleSection("ghost", RandomLoopbackAddress(), "commandable_outputs = [0]");
  }

  void StartGateway(const std::string& mqtt_extra = "") {
    gateway_ = std::make_unique<Gateway>(dir_, Config(mqtt_extra));
    ASSERT_TRUE(gateway_->Start());
  }

  // A fresh subscriber to everything under the prefix.
  std::unique_ptr<Client> Watch() {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->Subscribe("plant/#"));
    return client;
  }

  // Both modules past their first open: "cell" online, "ghost" refused by the opening test
  // (which gives up after 2 s).
  void WaitSettled(Client& client) {
    ASSERT_TRUE(client.WaitPayload("plant/cell/status", "online")) << Context(client);
    ASSERT_TRUE(client.WaitPayload("plant/ghost/status", "error")) << Context(client);
  }

  std::string Context(const Client& client) const {
    return "received:\n" + client.Dump() + "gateway log:\n" + (gateway_ ? gateway_->Log() : "");
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<sim::SimulatedModule> module_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(GatewayTest, LateSubscriberFindsEverythingRetainedAndInputChangesFollow) {
  StartGateway();
  auto first = Watch();
  WaitSettled(*first);
  ASSERT_TRUE(first->WaitFor("plant/cell/state")) << Context(*first);

  auto late = Watch();
  auto retained = [](const Message& m) { return m.retained; };
  EXPECT_EQ(late->WaitFor("plant/gateway/status", retained), "online") << Context(*late);
  EXPECT_EQ(late->WaitFor("plant/cell/status", retained), "online");
  EXPECT_EQ(late->WaitFor("plant/cell/di/0", retained), "ON");
  EXPECT_EQ(late->WaitFor("plant/cell/di/1", retained), "OFF");
  EXPECT_EQ(late->WaitFor("plant/cell/do/3", retained), "OFF");
  EXPECT_TRUE(late->WaitFor("plant/cell/ai/0", [](const Message& m) { return Near(m, 2.0); }));
  EXPECT_FALSE(late->WaitFor("plant/cell/ai/1", nullptr, milliseconds(300)))
      << "an analog input not enabled was published";
  // The module nothing answers for: an error with the library's reason.
  EXPECT_EQ(late->WaitFor("plant/ghost/status", retained), "error") << Context(*late);
  const std::optional<std::string> reason = late->WaitFor("plant/ghost/status/reason", retained);
  ASSERT_TRUE(reason);
  EXPECT_FALSE(reason->empty());

  const std::optional<std::string> state = late->WaitFor("plant/cell/state", retained);
  ASSERT_TRUE(state);
  const nlohmann::json snapshot = nlohmann::json::parse(*state, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << *state;
  EXPECT_EQ(snapshot["inputs"][0], true);
  EXPECT_EQ(snapshot["inputs"][1], false);
  EXPECT_EQ(snapshot["outputs"].size(), 16u);
  EXPECT_NEAR(snapshot["analog"]["0"].get<double>(), 2.0, 0.02);
  EXPECT_EQ(snapshot["names"]["di"]["0"], "door");
  EXPECT_TRUE(snapshot.contains("time"));
  EXPECT_TRUE(snapshot["warnings"].is_array());

  // A change: the input that moved, live, and a snapshot that shows it.
  late->Clear();
  module_->SetInputs(0x0003);
  EXPECT_EQ(late->WaitFor("plant/cell/di/1"), "ON") << Context(*late);
  EXPECT_TRUE(late->WaitFor("plant/cell/state", [](const Message& m) {
    const nlohmann::json s = nlohmann::json::parse(m.payload, nullptr, false);
    return s.is_object() && s["inputs"][1] == true;
  }));
  EXPECT_TRUE(late->Received("plant/cell/di/0").empty()) << "an unchanged input was published";
}

TEST_F(GatewayTest, AnalogInputFollowsItsDeadbandAndMaxInterval) {
  StartGateway();
  auto client = Watch();
  ASSERT_TRUE(client->WaitFor("plant/cell/ai/0", [](const Message& m) { return Near(m, 2.0); }))
      << Context(*client);
  client->Clear();
  // 0.3 V: inside the 0.5 V deadband, not published (the max interval is 1.5 s away).
  module_->SetAnalogInput(0, 2.3f);
  EXPECT_FALSE(client->WaitFor("plant/cell/ai/0", nullptr, milliseconds(700))) << Context(*client);
  // 1 V: outside, published.
  module_->SetAnalogInput(0, 3.0f);
  ASSERT_TRUE(client->WaitFor(
      "plant/cell/ai/0", [](const Message& m) { return Near(m, 3.0); }, milliseconds(2000)))
      << Context(*client);
  const Clock::time_point published = Clock::now();
  client->Clear();
  // Unchanged: published again at the max interval, not before.
  ASSERT_TRUE(client->WaitFor(
      "plant/cell/ai/0", [](const Message& m) { return Near(m, 3.0); }, milliseconds(3000)))
      << Context(*client);
  const double gap = std::chrono::duration<double>(Clock::now() - published).count();
  EXPECT_GT(gap, 1.2);
  EXPECT_LT(gap, 2.5);
}

TEST_F(GatewayTest, CommandsAreWrittenReadBackAndAnswered) {
  StartGateway();
  auto client = Watch();
  WaitSettled(*client);
  client->Clear();

  ASSERT_TRUE(client->Publish("plant/cell/outputs/set", R"({"id":"abc","outputs":{"3":true}})"));
  const std::optional<std::string> result = client->WaitFor("plant/cell/result");
  ASSERT_TRUE(result) << Context(*client);
  EXPECT_EQ(nlohmann::json::parse(*result), nlohmann::json::parse(R"({"id":"abc","ok":true})"));
  EXPECT_EQ(client->WaitFor("plant/cell/do/3"), "ON");
  EXPECT_EQ(ModuleOutputs(*module_), 0x0008);
  client->Clear();
  ASSERT_TRUE(client->Publish("plant/cell/do/3/set", "OFF"));
  EXPECT_EQ(client->WaitFor("plant/cell/result"), R"({"id":null,"ok":true})") << Context(*client);
  EXPECT_EQ(client->WaitFor("plant/cell/do/3"), "OFF");
  EXPECT_EQ(ModuleOutputs(*module_), 0x0000);

  // Output 5 is not commandable: refused, nothing written.
  client->Clear();
  ASSERT_TRUE(client->Publish("plant/cell/outputs/set", R"({"id":"x5","outputs":{"5":true}})"));
  const std::optional<std::string> refused = client->WaitFor("plant/cell/result");
  ASSERT_TRUE(refused);
  const nlohmann::json answer = nlohmann::json::parse(*refused);
  EXPECT_EQ(answer["id"], "x5");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("not commandable"), std::string::npos);
  EXPECT_TRUE(client->Received("plant/cell/do/5").empty());
  EXPECT_EQ(ModuleOutputs(*module_), 0x0000);
  EXPECT_TRUE(gateway_->WaitLog("refused")) << gateway_->Log();

  // The module nothing answers for: fails at once, with the reason.
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client->Publish("plant/ghost/do/0/set", "ON"));
  const std::optional<std::string> offline = client->WaitFor("plant/ghost/result");
  ASSERT_TRUE(offline) << Context(*client);
  EXPECT_LT(Clock::now() - sent, milliseconds(1000));
  const nlohmann::json failed = nlohmann::json::parse(*offline);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("Initial Test failed"), std::string::npos)
      << *offline;
}

TEST_F(GatewayTest, BadCommandsChangeNothing) {
  StartGateway();
  auto client = Watch();
  ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online")) << Context(*client);
  struct Case {
    const char* topic;
    std::string payload;
    const char* error;  // in the result; null: no result (an unknown module is only logged)
  };
  const Case cases[] = {
      {"plant/cell/outputs/set", "{\"id\":\"a\",\"outputs\":{\"3\":tru", "not a JSON object"},
      {"plant/cell/outputs/set", std::string(5000, ' '), "at most 4096"},
      {"plant/cell/do/3/set", "On", "ON or OFF"},
      {"plant/cell/do/3/set", "ON ", "ON or OFF"},
      {"plant/cell/do/16/set", "ON", "no output"},
      {"plant/cell/outputs/set", R"({"outputs":{"16":true}})", "no output"},
      {"plant/cell/outputs/set", R"({"outputs":{"3":1}})", "true or false"},
      {"plant/cell/outputs/set", R"({"value":8})", "not commandable"},
      {"plant/cell/outputs/set", R"({"outputs":{"3":true},"value":8})", "either"},
      {"plant/cell/lights/set", "ON", "unknown command topic"},
      {"plant/nosuch/do/3/set", "ON", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload.substr(0, 40));
    client->Clear();
    ASSERT_TRUE(client->Publish(c.topic, c.payload));
    if (c.error != nullptr) {
      const std::string module = std::string(c.topic).substr(6, 4);
      const std::optional<std::string> result = client->WaitFor("plant/" + module + "/result");
      ASSERT_TRUE(result) << Context(*client);
      const nlohmann::json answer = nlohmann::json::parse(*result);
      EXPECT_EQ(answer["ok"], false);
      EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << *result;
    } else {
      EXPECT_TRUE(gateway_->WaitLog("unknown module \"nosuch\"")) << gateway_->Log();
    }
    EXPECT_TRUE(client->Received("plant/cell/do/3").empty()) << Context(*client);
    EXPECT_EQ(ModuleOutputs(*module_), 0x0000);
  }
}

TEST_F(GatewayTest, ModuleStoppedAndRestartedOnTheSameAddress) {
  StartGateway();
  auto client = Watch();
  ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online")) << Context(*client);
  const std::string address = module_->Address();
  client->Clear();
  module_->Stop();
  ASSERT_TRUE(client->WaitPayload("plant/cell/status", "offline")) << Context(*client);
  const std::optional<std::string> reason = client->WaitFor("plant/cell/status/reason");
  ASSERT_TRUE(reason);
  EXPECT_FALSE(reason->empty());
  EXPECT_TRUE(gateway_->WaitLog("module cell: lost")) << gateway_->Log();

  sim::Options options;
  options.address = address;
  module_ = std::make_unique<sim::SimulatedModule>(options);
  module_->SetInputs(0x0004);
  std::string error;
  ASSERT_TRUE(module_->Start(&error)) << error;
  client->Clear();
  ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online", milliseconds(15000)))
      << Context(*client);
  EXPECT_EQ(client->WaitFor("plant/cell/di/2"), "ON") << Context(*client);
  EXPECT_TRUE(gateway_->WaitLog("module cell: back")) << gateway_->Log();
}

TEST_F(GatewayTest, BrokerRestartedGetsEverythingAnnouncedAgain) {
  StartGateway();
  {
    auto client = Watch();
    WaitSettled(*client);
    ASSERT_TRUE(client->WaitFor("plant/cell/state"));
  }
  broker_->Kill();
  EXPECT_TRUE(gateway_->WaitLog("broker connection lost")) << gateway_->Log();
  broker_ = std::make_unique<Broker>(dir_, port_);
  ASSERT_TRUE(broker_->Start());
  // Without persistence the new broker knows nothing: all of it comes from the gateway.
  ASSERT_TRUE(gateway_->WaitLog("connected", milliseconds(15000)));
  Clock::time_point deadline = Clock::now() + milliseconds(15000);
  std::optional<std::string> gateway_status;
  std::unique_ptr<Client> fresh;
  while (!gateway_status && Clock::now() < deadline) {
    fresh = std::make_unique<Client>(port_);
    if (fresh->Subscribe("plant/#"))
      gateway_status = fresh->WaitFor("plant/gateway/status", nullptr, milliseconds(1000));
  }
  ASSERT_EQ(gateway_status, "online") << gateway_->Log();
  // The first subscriber may have come before the announcement; this one is after it.
  fresh = Watch();
  auto retained = [](const Message& m) { return m.retained; };
  EXPECT_EQ(fresh->WaitFor("plant/cell/status", retained), "online") << Context(*fresh);
  EXPECT_EQ(fresh->WaitFor("plant/ghost/status", retained), "error");
  EXPECT_TRUE(fresh->WaitFor("plant/cell/state", retained));
  EXPECT_EQ(fresh->WaitFor("plant/cell/di/0", retained), "ON");
}

TEST_F(GatewayTest, KilledGatewayLeavesItsLastWill) {
  StartGateway();
  auto client = Watch();
  ASSERT_TRUE(client->WaitPayload("plant/gateway/status", "online")) << Context(*client);
  client->Clear();
  gateway_->Signal(SIGKILL);
  EXPECT_EQ(gateway_->WaitExit(milliseconds(5000)), -1);
  EXPECT_TRUE(client->WaitPayload("plant/gateway/status", "offline")) << Context(*client);
}

TEST_F(GatewayTest, SigtermAnnouncesOfflineAndExitsZero) {
  StartGateway();
  auto client = Watch();
  ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online")) << Context(*client);
  client->Clear();
  const Clock::time_point asked = Clock::now();
  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->WaitExit(milliseconds(8000)), 0) << gateway_->Log();
  EXPECT_LT(Clock::now() - asked, milliseconds(5000));
  EXPECT_TRUE(client->WaitPayload("plant/cell/status", "offline")) << Context(*client);
  EXPECT_TRUE(client->WaitPayload("plant/ghost/status", "offline"));
  EXPECT_TRUE(client->WaitPayload("plant/gateway/status", "offline"));
  // Explicit, not the will: a late subscriber finds all of it retained.
  auto late = Watch();
  auto retained = [](const Message& m) { return m.retained; };
  EXPECT_EQ(late->WaitFor("plant/gateway/status", retained), "offline");
  EXPECT_EQ(late->WaitFor("plant/cell/status", retained), "offline");
}

}  // namespace
}  // namespace brivex::test
