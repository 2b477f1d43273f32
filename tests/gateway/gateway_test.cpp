// The gateway end to end: the program against a real mosquitto broker on loopback and
// simulated modules in this process.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "Globalfunctions/loopback_module.h"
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

  std::string Config(const std::string& mqtt_extra = "", const std::string& more_modules = "") {
    return MqttSection(port_, "plant", mqtt_extra) +
           ModuleSection("cell", module_->Address(),
                         "period_ms = 50\ncommandable_outputs = [3]\nanalog_inputs = [0]\n"
                         "deadband = 0.5\nmin_interval_ms = 200\nmax_interval_ms = 1500\n"
                         "[module.names]\ndi = { 0 = \"door\" }") +
           ModuleSection("ghost", RandomLoopbackAddress(), "commandable_outputs = [0]") +
           more_modules;
  }

  void StartGateway(const std::string& mqtt_extra = "", const std::string& more_modules = "") {
    gateway_ = std::make_unique<Gateway>(dir_, Config(mqtt_extra, more_modules));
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

  ASSERT_TRUE(client->Publish("plant/cell/outputs/set", R"({"id":"abc","outputs":{"3":"ON"}})"));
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
  const std::string error = failed["error"].get<std::string>();
  EXPECT_NE(error.find("module error: no module answers at "), std::string::npos) << *offline;
  EXPECT_EQ(error.find('\t'), std::string::npos) << *offline;
}

// The failures of an open met most reach status/reason (and through it Home Assistant)
// and the journal in plain words: nothing answers the opening test, a device of another
// kind answers it, the module's TCP port refuses the connection.
TEST_F(GatewayTest, AFailedOpenIsReportedInPlainWords) {
  const std::string nothing = RandomLoopbackAddress();
  sim::Options foreign;
  foreign.identity.model = 1;  // type 8, model 1: not one the library drives
  auto other_kind = StartSimulatorOnFreeLoopback(foreign);
  ASSERT_TRUE(other_kind);
  // Answers the opening test as a Brivex 2 would, with no TCP port behind it.
  testnet::LoopbackModule no_tcp({testnet::TypeAnswer(8, 2)});
  ASSERT_TRUE(no_tcp.Listening());
  StartGateway("", ModuleSection("nothing", nothing) +
                       ModuleSection("other", other_kind->Address()) +
                       ModuleSection("closed", no_tcp.AddressText()));
  auto client = Watch();
  const std::pair<std::string, std::string> expected[] = {
      {"nothing", "no module answers at " + nothing + " (no reply to the opening test within 2 s)"},
      {"other", other_kind->Address() + " is a device of another kind (its answer to the opening " +
                    "test is not a Brivex module's)"},
      {"closed", no_tcp.AddressText() + " refused the connection (TCP 8010)"},
  };
  for (const auto& [name, words] : expected) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(client->WaitPayload("plant/" + name + "/status/reason", words)) << Context(*client);
    EXPECT_TRUE(gateway_->WaitLog("module " + name + ": cannot open: " + words + "\n"))
        << gateway_->Log();
  }
}

// A module that answers a second late, with commands piling up for it, holds only its own
// threads: the other module's inputs and commands go on at their pace.
TEST_F(GatewayTest, SlowModuleDelaysNoOther) {
  auto slow = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(slow);
  sim::Faults faults;
  faults.reply_delay_ms = 1000;
  slow->SetFaults(faults);
  StartGateway(
      "", ModuleSection("slow", slow->Address(), "period_ms = 2000\ncommandable_outputs = [0]"));
  auto client = Watch();
  WaitSettled(*client);
  ASSERT_TRUE(client->WaitPayload("plant/slow/status", "online", milliseconds(15000)))
      << Context(*client);
  client->Clear();
  for (const char* state : {"ON", "OFF", "ON"})
    ASSERT_TRUE(client->Publish("plant/slow/do/0/set", state));
  std::this_thread::sleep_for(milliseconds(100));  // the slow commands are under way

  Clock::time_point sent = Clock::now();
  module_->SetInputs(0x0005);
  EXPECT_EQ(client->WaitFor("plant/cell/di/2"), "ON") << Context(*client);
  EXPECT_LT(Clock::now() - sent, milliseconds(800));
  sent = Clock::now();
  ASSERT_TRUE(client->Publish("plant/cell/do/3/set", "ON"));
  EXPECT_EQ(client->WaitFor("plant/cell/result"), R"({"id":null,"ok":true})") << Context(*client);
  EXPECT_LT(Clock::now() - sent, milliseconds(800));
  EXPECT_TRUE(client->Received("plant/slow/result").empty())
      << "the slow module's commands were expected to be still under way";
  // They are carried out one at a time, each one in turn.
  const Clock::time_point deadline = Clock::now() + milliseconds(20000);
  while (client->Received("plant/slow/result").size() < 3 && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(client->Received("plant/slow/result").size(), 3u) << Context(*client);
  for (const Message& result : client->Received("plant/slow/result"))
    EXPECT_EQ(result.payload, R"({"id":null,"ok":true})");
  EXPECT_EQ(ModuleOutputs(*slow), 0x0001);
}

// A module that floods its connection with frames nobody asked for costs only its own
// callbacks: the other module's inputs and commands go on at their pace.
TEST_F(GatewayTest, FloodingModuleDelaysNoOther) {
  auto flooding = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(flooding);
  StartGateway("", ModuleSection("flood", flooding->Address(), "period_ms = 20"));
  auto client = Watch();
  WaitSettled(*client);
  ASSERT_TRUE(client->WaitPayload("plant/flood/status", "online")) << Context(*client);
  sim::Faults faults;
  faults.flood_frames = 40;
  flooding->SetFaults(faults);
  std::this_thread::sleep_for(milliseconds(300));  // the flood is under way
  client->Clear();

  struct Step {
    uint16_t inputs;
    const char* topic;
    const char* payload;
  };
  const Step steps[] = {{0x0005, "plant/cell/di/2", "ON"},
                        {0x0001, "plant/cell/di/2", "OFF"},
                        {0x0009, "plant/cell/di/3", "ON"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.inputs);
    const Clock::time_point sent = Clock::now();
    module_->SetInputs(step.inputs);
    EXPECT_EQ(client->WaitPayload(step.topic, step.payload), step.payload) << Context(*client);
    EXPECT_LT(Clock::now() - sent, milliseconds(500));
  }
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client->Publish("plant/cell/do/3/set", "ON"));
  EXPECT_EQ(client->WaitFor("plant/cell/result"), R"({"id":null,"ok":true})") << Context(*client);
  EXPECT_LT(Clock::now() - sent, milliseconds(500));
  EXPECT_TRUE(client->Received("plant/flood/status").empty())
      << "the flooding module was expected to stay online";
}

// Many modules on a handful of threads: 200 simulated modules and a dead address first
// in the file (modules start in name order). Each live one comes online without waiting
// for the dead one's opening test more than once, and an input change of any of them
// arrives within a few periods.
TEST_F(GatewayTest, ManyModulesComeOnlineOnAFewThreads) {
  constexpr int kCount = 200;
  ModuleFarm farm(kCount);
  ASSERT_TRUE(farm.ok());
  for (auto& module : farm.modules()) module->SetInputs(0);
  std::string modules = ModuleSection("a-dead", RandomLoopbackAddress());
  for (int n = 0; n < kCount; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d", n);
    modules += ModuleSection(name, farm.modules()[n]->Address(), "analog_inputs = []");
  }
  auto client = Watch();
  const Clock::time_point started = Clock::now();
  StartGateway("", modules);
  const Clock::time_point deadline = started + milliseconds(20000);
  auto online = [&] {
    int count = 0;
    for (int n = 0; n < kCount; ++n) {
      char topic[32];
      std::snprintf(topic, sizeof topic, "plant/m%03d/status", n);
      const std::vector<Message> seen = client->Received(topic);
      count += !seen.empty() && seen.back().payload == "online";
    }
    return count;
  };
  while (online() < kCount && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  // The bound (20 s): two dead opening tests (ghost and a-dead, 2 s each) and 200 opens,
  // with room for a loaded machine or a sanitizer.
  ASSERT_EQ(online(), kCount) << "after " << took << " s\n" << gateway_->Log();
  EXPECT_TRUE(client->WaitPayload("plant/a-dead/status", "error"));
  const int threads = gateway_->Threads();
  EXPECT_GT(threads, 0);
  // A fixed set, plus the opening pool's workers and the library's event loops, at most
  // one of each per core (at least 4 workers): nothing per module.
  const int per_core = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  EXPECT_LE(threads, 8 + 2 * per_core) << "threads grow with the modules";

  for (const int n : {0, kCount / 2, kCount - 1}) {
    SCOPED_TRACE(n);
    char topic[32];
    std::snprintf(topic, sizeof topic, "plant/m%03d/di/7", n);
    client->Clear();
    const Clock::time_point sent = Clock::now();
    farm.modules()[n]->SetInputs(0x0080);
    EXPECT_EQ(client->WaitPayload(topic, "ON", milliseconds(3000)), "ON") << Context(*client);
    EXPECT_LT(Clock::now() - sent, milliseconds(600));
  }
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
      {"plant/cell/do/3/set", "yes", "ON or OFF"},
      {"plant/cell/do/3/set", "ON ", "ON or OFF"},
      {"plant/cell/do/16/set", "ON", "no output"},
      {"plant/cell/outputs/set", R"({"outputs":{"16":true}})", "no output"},
      {"plant/cell/outputs/set", R"({"outputs":{"3":1}})", "output 3:"},
      {"plant/cell/outputs/set", R"({"outputs":{"3":"on"}})", "output 3:"},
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
  // A subscriber that comes while the gateway is still sending everything again gets the
  // rest live, not retained: a new one is taken until the broker holds all of it.
  auto retained = [](const Message& m) { return m.retained; };
  const char* const kTopics[] = {"plant/cell/status", "plant/ghost/status", "plant/cell/state",
                                 "plant/cell/di/0"};
  std::map<std::string, std::optional<std::string>> found;
  deadline = Clock::now() + milliseconds(15000);
  do {
    fresh = Watch();
    found.clear();
    for (const char* topic : kTopics)
      if (!(found[topic] = fresh->WaitFor(topic, retained, milliseconds(1000)))) break;
  } while (!found[kTopics[3]] && Clock::now() < deadline);
  EXPECT_EQ(found["plant/cell/status"], "online") << Context(*fresh);
  EXPECT_EQ(found["plant/ghost/status"], "error");
  EXPECT_TRUE(found["plant/cell/state"]);
  EXPECT_EQ(found["plant/cell/di/0"], "ON");
}

// Under systemd: ready without waiting for the broker (a gateway must start while its
// broker is down), the watchdog fed at half its interval, stopping said on SIGTERM.
TEST_F(GatewayTest, ServiceNotificationsWithTheBrokerDownAtStart) {
  broker_->Kill();
  NotifySocket notify(dir_);
  gateway_ = std::make_unique<Gateway>(dir_, Config());
  ASSERT_TRUE(gateway_->Start({"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=600000"}));
  EXPECT_EQ(notify.Next(milliseconds(5000)), "READY=1") << gateway_->Log();
  // Pings, each within the interval, while the link waits out its backoff (0.5 s to 1 s,
  // then 1 s to 2 s): waiting for the broker is no reason to be restarted.
  for (int ping = 0; ping < 5; ++ping)
    EXPECT_EQ(notify.Next(milliseconds(600)), "WATCHDOG=1") << gateway_->Log();

  broker_ = std::make_unique<Broker>(dir_, port_);
  ASSERT_TRUE(broker_->Start());
  auto client = Watch();
  EXPECT_TRUE(client->WaitPayload("plant/gateway/status", "online", milliseconds(15000)))
      << gateway_->Log();
  EXPECT_TRUE(client->WaitPayload("plant/cell/status", "online")) << Context(*client);

  gateway_->Signal(SIGTERM);
  std::optional<std::string> message;
  while ((message = notify.Next(milliseconds(5000))) && *message == "WATCHDOG=1") {
  }
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_EQ(gateway_->WaitExit(milliseconds(8000)), 0) << gateway_->Log();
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
  // Its snapshot too: one that still said "online" would mislead whoever reads only that.
  const std::optional<std::string> state = late->WaitFor("plant/cell/state", retained);
  ASSERT_TRUE(state) << late->Dump();
  EXPECT_EQ(nlohmann::json::parse(*state, nullptr, false).value("status", ""), "offline") << *state;
}

TEST(GatewayProgramTest, CheckHelpAndVersion) {
  TempDir dir;
  const std::string good = dir.Write(
      "good.toml", MqttSection(1883, "plant") + ModuleSection("press1", "192.168.16.101"));
  const std::string bad = dir.Write("bad.toml", "[mqtt]\nurl = \"mqtt://127.0.0.1\"\nprefx = 1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // contained in what it printed
  };
  const Case cases[] = {
      {{"--check", good}, 0, "1 module"},
      {{"--check", bad}, 1, bad + ":3:"},
      {{"--check", dir.path() + "/missing.toml"}, 1, "missing.toml"},
      {{"--config", bad}, 1, bad + ":3:"},
      // The start's first line names the build, also when the file stops it.
      {{"--config", bad},
       1,
       "brivex-gateway " BRIVEX_PROJECT_VERSION " starting with " + bad + "\n"},
      {{"--help"}, 0, "--config FILE"},
      {{"--help"}, 0, "--check [FILE]"},
      {{"--version"}, 0, "brivex-gateway " BRIVEX_PROJECT_VERSION "\n"},
      {{"--frobnicate"}, 2, "Usage"},
      {{"--check", good, bad}, 2, "Usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string output;
    EXPECT_EQ(RunGatewayOnce(dir, c.args, &output), c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

// Without a file, --check checks the one the installed service runs with: what it prints
// is about that file, whether this machine has it (0 or 1, by its contents) or not (1).
TEST(GatewayProgramTest, CheckWithoutAFileChecksTheServicesFile) {
  TempDir dir;
  std::string output;
  const int status = RunGatewayOnce(dir, {"--check"}, &output);
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << output;
  EXPECT_EQ(output.rfind(BRIVEX_GATEWAY_CONFIG_FILE ":", 0), 0u) << output;
  std::string usage;
  ASSERT_EQ(RunGatewayOnce(dir, {"--help"}, &usage), 0);
  EXPECT_NE(usage.find(BRIVEX_GATEWAY_CONFIG_FILE), std::string::npos) << usage;
}

// mqtts with a CA of the test's own and a password: the broker takes only that user.
TEST(GatewayTlsTest, PasswordOverTlsAndAWrongPasswordLogged) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  ASSERT_TRUE(Shell("cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                    " -days 2 -subj /CN=gateway-test-ca"
                    " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
                    " -subj /CN=localhost"
                    " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext"
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                    " -CAcreateserial -out server.pem -days 2 -extfile san.ext"
                    " && mosquitto_passwd -b -c passwd gw s3cret && chmod 755 . && chmod 644 *"
                    " > /dev/null 2>&1"));
  dir.Write("good", "s3cret\n");
  dir.Write("bad", "wrong\n");
  const int port = FreeLoopbackPort();
  Broker broker(dir, port,
                "cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                    "/server.key\nallow_anonymous false\npassword_file " + d + "/passwd\n");
  ASSERT_TRUE(broker.Start());
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  auto config = [&](const std::string& password_file) {
    return "[mqtt]\nurl = \"mqtts://127.0.0.1:" + std::to_string(port) +
           "\"\nprefix = \"secure\"\nca_file = \"" + d + "/ca.pem\"\nusername = \"gw\"\n" +
           "password_file = \"" + d + "/" + password_file + "\"\n\n" +
           ModuleSection("cell", module->Address());
  };

  Client client(port, Client::Tls{d + "/ca.pem", "gw", "s3cret"});
  ASSERT_TRUE(client.Subscribe("secure/#"));
  {
    Gateway gateway(dir, config("good"));
    ASSERT_TRUE(gateway.Start());
    EXPECT_TRUE(client.WaitPayload("secure/gateway/status", "online")) << gateway.Log();
    EXPECT_TRUE(client.WaitPayload("secure/cell/status", "online")) << client.Dump();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.WaitExit(milliseconds(8000)), 0);
    EXPECT_EQ(gateway.Log().find("s3cret"), std::string::npos) << "the password was logged";
  }
  client.Clear();
  Gateway gateway(dir, config("bad"));
  ASSERT_TRUE(gateway.Start());
  EXPECT_TRUE(gateway.WaitLog("check username and password_file")) << gateway.Log();
  EXPECT_FALSE(client.WaitFor("secure/gateway/status", nullptr, milliseconds(500)));
  // Still running: it keeps retrying, so that fixing the broker's side brings it up.
  EXPECT_FALSE(gateway.WaitExit(milliseconds(0)));
  EXPECT_EQ(gateway.Log().find("wrong"), std::string::npos) << "the password was logged";
}

// A subscriber that acts on "online" finds the values read with it already there: at the
// first connection, and when the module comes back after a restart.
TEST_F(GatewayTest, ValuesGoOutBeforeOnline) {
  auto client = Watch();  // before the gateway: it sees everything, in the order sent
  StartGateway();
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online", milliseconds(15000)))
        << Context(*client);
    ASSERT_TRUE(client->WaitFor("plant/cell/state")) << Context(*client);
    const std::vector<Message> all = client->All();
    auto first = [&](const std::string& topic, const std::string& payload = "") {
      for (size_t k = 0; k < all.size(); ++k)
        if (all[k].topic == topic && (payload.empty() || all[k].payload == payload)) return k;
      return all.size();
    };
    const size_t online = first("plant/cell/status", "online");
    std::vector<std::string> values = {"plant/cell/ai/0", "plant/cell/state"};
    for (int n = 0; n < 16; ++n) {
      values.push_back("plant/cell/di/" + std::to_string(n));
      values.push_back("plant/cell/do/" + std::to_string(n));
    }
    std::string after;  // the values that went out after "online", or never
    for (const std::string& topic : values)
      if (first(topic) >= online) after += topic + " ";
    EXPECT_EQ(after, "") << Context(*client);
    // The last snapshot before "online" (the first says "not connected yet").
    size_t last_state = all.size();
    for (size_t k = 0; k < online; ++k)
      if (all[k].topic == "plant/cell/state") last_state = k;
    ASSERT_LT(last_state, all.size()) << Context(*client);
    const nlohmann::json state = nlohmann::json::parse(all[last_state].payload, nullptr, false);
    EXPECT_EQ(state.value("status", ""), "online");
  };
  check("first connection");

  const std::string address = module_->Address();
  client->Clear();  // the snapshot from before the first connection says offline too
  module_->Stop();
  ASSERT_TRUE(client->WaitFor("plant/cell/state", [](const Message& m) {
    return nlohmann::json::parse(m.payload, nullptr, false).value("status", "") == "offline";
  })) << Context(*client);
  client->Clear();
  sim::Options options;
  options.address = address;
  module_ = std::make_unique<sim::SimulatedModule>(options);
  std::string error;
  ASSERT_TRUE(module_->Start(&error)) << error;
  check("back after a restart");
}

// A module that answers 2.5 s late, within the library's 3 s wait, commanded ten times, in
// pairs: the first of each pair waits for the polling cycle under way, the second for the
// first, so that each step waits for an exchange before its own. Every command succeeds and
// the module stays online.
TEST_F(GatewayTest, SlowModuleCommandedTenTimesStaysOnline) {
  StartGateway();
  auto client = Watch();
  ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online")) << Context(*client);
  sim::Faults slow;
  slow.reply_delay_ms = 2500;
  module_->SetFaults(slow);
  client->Clear();

  constexpr int kCommands = 10;
  // A pair takes a polling cycle and six exchanges of 2.5 s (17.5 s; 87.5 s for all); the
  // bound leaves a margin within the test's time limit.
  const Clock::time_point deadline = Clock::now() + milliseconds(110000);
  auto answered = [&] { return static_cast<int>(client->Received("plant/cell/result").size()); };
  for (int sent = 0; sent < kCommands && Clock::now() < deadline;) {
    for (int k = 0; k < 2; ++k, ++sent) {
      const std::string on = sent % 2 == 1 ? "true" : "false";
      ASSERT_TRUE(client->Publish(
          "plant/cell/outputs/set",
          R"({"id":"s)" + std::to_string(sent) + R"(","outputs":{"3":)" + on + "}}"));
    }
    while (answered() < sent && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
  }
  const std::vector<Message> results = client->Received("plant/cell/result");
  ASSERT_EQ(results.size(), static_cast<size_t>(kCommands)) << Context(*client);
  for (int k = 0; k < kCommands; ++k) {
    const nlohmann::json result = nlohmann::json::parse(results[k].payload, nullptr, false);
    EXPECT_EQ(result.value("id", ""), "s" + std::to_string(k)) << results[k].payload;
    EXPECT_EQ(result.value("ok", false), true) << results[k].payload;
  }
  EXPECT_TRUE(client->Received("plant/cell/status").empty())
      << "the module was expected to stay online\n"
      << Context(*client);
  EXPECT_EQ(ModuleOutputs(*module_), 0x0008);
  EXPECT_EQ(gateway_->Log().find("command failed"), std::string::npos) << gateway_->Log();
  module_->SetFaults({});
}

}  // namespace
}  // namespace brivex::test
