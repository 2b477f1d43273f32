// Home Assistant discovery, the stats topic and /metrics, end to end: the gateway against a
// real broker on loopback and a simulated module, its HTTP endpoint scraped on loopback.
#include <httplib.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "discovery.h"
#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "mqtt_link.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kHa = "ha/site";  // two levels, so that nothing assumes one

// The module's outputs as it holds them (register OUTPUTS, address 33, big-endian).
uint16_t ModuleOutputs(const sim::SimulatedModule& module) {
  const std::vector<uint8_t> bytes = module.RegisterBytes(33);
  return bytes.size() == 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0xFFFF;
}

// One scrape, parsed: the samples by "name{labels}" and the TYPE of each family.
struct Scrape {
  int status = 0;
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::string text;
};

Scrape Fetch(int port, const std::string& path = "/metrics") {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  Scrape scrape;
  httplib::Result result = client.Get(path);
  if (!result) return scrape;
  scrape.status = result->status;
  scrape.text = result->body;
  std::istringstream lines(result->body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      scrape.types[name] = type;
    } else if (!line.empty() && line[0] != '#') {
      const size_t space = line.rfind(' ');
      scrape.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }
  return scrape;
}

// A broker, the simulated module "cell" (output 3 commandable, analog inputs 0 and 2, names
// for di 0 and ai 0) and "ghost", at an address where nothing answers; discovery and the
// metrics endpoint on.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = FreeLoopbackPort();
    metrics_port_ = FreeLoopbackPort();
    broker_ = std::make_unique<Broker>(dir_, port_);
    ASSERT_TRUE(broker_->Start());
    module_ = StartSimulatorOnFreeLoopback();
    ASSERT_TRUE(module_);
    module_->SetInputs(0x0001);
    module_->SetAnalogInput(0, 2.0f);
  }

  // `discovery`: the value of [homeassistant] discovery; `ghost`: with the second module.
  std::string Config(bool discovery = true, bool ghost = true) const {
    return MqttSection(port_, "plant") +
           "[homeassistant]\ndiscovery = " + (discovery ? "true" : "false") + "\nprefix = \"" +
           kHa + "\"\n[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n" +
           ModuleSection("cell", module_->Address(),
                         "period_ms = 50\ncommandable_outputs = [3]\nanalog_inputs = [0, 2]\n"
                         "max_interval_ms = 1500\n[module.analog.0]\nname = \"pressure\"\n"
                         "[module.analog.2]\nmax_interval_ms = 20000\n"
                         "[module.names]\ndi = { 0 = \"door\" }") +
           (ghost ? ModuleSection("ghost", RandomLoopbackAddress(), "analog_inputs = []") : "");
  }

  void StartGateway(const std::string& config = "") {
    gateway_ = std::make_unique<Gateway>(dir_, config.empty() ? Config() : config);
    ASSERT_TRUE(gateway_->Start());
  }

  std::unique_ptr<Client> Watch() {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->Subscribe("#"));
    return client;
  }

  // Waits until "cell" is online and its configs carry the identity read from it.
  void WaitIdentified(Client& client) {
    ASSERT_TRUE(client.WaitPayload("plant/cell/status", "online")) << Context(client);
    ASSERT_TRUE(client.WaitFor(
        std::string(kHa) + "/binary_sensor/plant_cell/di_0/config",
        [](const Message& m) { return m.payload.find("connections") != std::string::npos; }))
        << Context(client);
    ASSERT_TRUE(client.WaitPayload("plant/ghost/status", "error")) << Context(client);
  }

  // The latest config per discovery topic of ours.
  static std::map<std::string, std::string> Configs(const Client& client) {
    std::map<std::string, std::string> configs;
    for (const Message& message : client.All())
      if (message.topic.rfind(std::string(kHa) + "/", 0) == 0 && message.topic.ends_with("/config"))
        configs[message.topic] = message.payload;
    return configs;
  }

  std::string Context(const Client& client) const {
    return "received:\n" + client.Dump() + "gateway log:\n" + (gateway_ ? gateway_->Log() : "");
  }

  TempDir dir_;
  int port_ = 0, metrics_port_ = 0;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<sim::SimulatedModule> module_;
  std::unique_ptr<Gateway> gateway_;
};

// Every entity: the keys Home Assistant needs, topics the gateway really publishes, payloads
// that match, availability on both statuses, and the device as the module describes itself.
TEST_F(DiscoveryTest, ConfigsDescribeWhatTheGatewayPublishes) {
  StartGateway();
  auto client = Watch();
  WaitIdentified(*client);
  ASSERT_TRUE(client->WaitFor("plant/cell/ai/2")) << Context(*client);
  ASSERT_TRUE(client->WaitFor("plant/cell/do/15")) << Context(*client);
  const std::map<std::string, std::string> configs = Configs(*client);

  struct Expected {
    std::string component;
    std::string name;  // empty: not checked
  };
  std::map<std::string, Expected> expected;  // by object id, for "cell"
  for (int n = 0; n < 16; ++n) {
    expected["di_" + std::to_string(n)] = {"binary_sensor", n == 0 ? "door" : ""};
    expected["do_" + std::to_string(n)] = {n == 3 ? "switch" : "binary_sensor", ""};
  }
  expected["ai_0"] = {"sensor", "pressure"};
  expected["ai_2"] = {"sensor", "AI 2"};
  expected["di_1"].name = "DI 1";
  expected["do_3"].name = "DO 3";

  std::set<std::string> unique_ids;
  size_t cell_configs = 0;
  for (const auto& [topic, payload] : configs) {
    SCOPED_TRACE(topic);
    const json entity = json::parse(payload, nullptr, false);
    ASSERT_TRUE(entity.is_object()) << payload;
    EXPECT_TRUE(unique_ids.insert(entity.value("unique_id", "")).second) << "duplicate unique_id";
    EXPECT_EQ(entity["availability_mode"], "all");
    ASSERT_EQ(entity["availability"].size(), 2u);
    EXPECT_EQ(entity["availability"][0]["topic"], "plant/gateway/status");
    const std::string module = topic.find("/plant_cell/") != std::string::npos ? "cell" : "ghost";
    EXPECT_EQ(entity["availability"][1]["topic"], "plant/" + module + "/status");
    EXPECT_TRUE(entity["availability"][1].contains("value_template"));
    EXPECT_EQ(entity["device"]["name"], module);
    EXPECT_EQ(entity["device"]["identifiers"], json::array({"plant_" + module}));
    if (module == "ghost") {
      // Never reached: no identity to tell.
      EXPECT_FALSE(entity["device"].contains("connections"));
      EXPECT_FALSE(entity["device"].contains("sw_version"));
      EXPECT_NE(topic.find("/binary_sensor/"), std::string::npos) << "ghost has no analog inputs";
      continue;
    }
    ++cell_configs;
    EXPECT_EQ(entity["device"]["connections"], json::parse(R"([["mac", "00:50:C2:12:34:56"]])"));
    EXPECT_EQ(entity["device"]["model"], "Brivex");
    EXPECT_EQ(entity["device"]["sw_version"], "2.5");

    // <ha>/<component>/plant_cell/<object>/config
    std::vector<std::string> levels;
    std::istringstream rest(topic.substr(std::string(kHa).size() + 1));
    for (std::string level; std::getline(rest, level, '/');) levels.push_back(level);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[3], "config");
    const std::string& component = levels[0];
    const std::string& object = levels[2];
    ASSERT_TRUE(expected.count(object)) << "unexpected entity " << object;
    EXPECT_EQ(component, expected[object].component);
    if (!expected[object].name.empty()) {
      EXPECT_EQ(entity["name"], expected[object].name);
    }
    EXPECT_EQ(entity["unique_id"], "plant_cell_" + object);

    // The state topic is one the gateway publishes, with a payload the entity understands.
    const std::string state_topic = entity["state_topic"];
    const std::optional<std::string> state = client->WaitFor(state_topic);
    ASSERT_TRUE(state) << state_topic << " never published";
    if (component == "sensor") {
      EXPECT_EQ(entity["device_class"], "voltage");
      EXPECT_EQ(entity["unit_of_measurement"], "V");
      EXPECT_EQ(entity["state_class"], "measurement");
      // Three max intervals, at least 30 s.
      EXPECT_EQ(entity["expire_after"], object == "ai_2" ? 60 : 30);
      EXPECT_NO_THROW((void)std::stod(*state));
    } else {
      const bool on = *state == entity["payload_on"];
      EXPECT_TRUE(on || *state == entity["payload_off"]) << *state;
      if (object == "di_0" || object == "di_1") {
        EXPECT_EQ(on, object == "di_0");  // the simulator's inputs are 0x0001
      }
    }
    if (component == "switch") {
      EXPECT_EQ(entity["command_topic"], "plant/cell/do/3/set");
      EXPECT_EQ(entity["state_on"], entity["payload_on"]);
      ASSERT_TRUE(client->Publish(entity["command_topic"], entity["payload_on"]));
      EXPECT_TRUE(client->WaitPayload(state_topic, entity["state_on"])) << Context(*client);
      EXPECT_EQ(ModuleOutputs(*module_) & (1 << 3), 1 << 3);
    } else {
      EXPECT_FALSE(entity.contains("command_topic"));
    }
  }
  EXPECT_EQ(cell_configs, expected.size()) << Context(*client);
  // ghost: 16 inputs and 16 read-only outputs.
  EXPECT_EQ(configs.size(), expected.size() + 32);
}

// Home Assistant coming up (<ha>/status online) and a broker that lost everything both get
// every config once more, and once only.
TEST_F(DiscoveryTest, AnnouncedAgainOnHomeAssistantOnlineAndAfterABrokerRestart) {
  StartGateway();
  size_t total = 0;
  {
    auto client = Watch();
    WaitIdentified(*client);
    total = Configs(*client).size();
    ASSERT_GT(total, 0u);
    client->Clear();
    ASSERT_TRUE(client->Publish(std::string(kHa) + "/status", "online"));
    const Clock::time_point deadline = Clock::now() + milliseconds(10000);
    while (Configs(*client).size() < total && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(500));  // room for a second copy to show
    std::map<std::string, int> count;
    for (const Message& message : client->All())
      if (message.topic.ends_with("/config")) ++count[message.topic];
    EXPECT_EQ(count.size(), total) << Context(*client);
    for (const auto& [topic, n] : count) EXPECT_EQ(n, 1) << topic;
    // Anything else on <ha>/status changes nothing.
    client->Clear();
    ASSERT_TRUE(client->Publish(std::string(kHa) + "/status", "offline"));
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(Configs(*client).empty());
  }

  broker_->Kill();
  EXPECT_TRUE(gateway_->WaitLog("broker connection lost")) << gateway_->Log();
  broker_ = std::make_unique<Broker>(dir_, port_);
  ASSERT_TRUE(broker_->Start());
  // Subscribed before or after the gateway is back: either way, each config once.
  auto fresh = Watch();
  ASSERT_TRUE(fresh->WaitPayload("plant/gateway/status", "online", milliseconds(15000)))
      << Context(*fresh);
  const Clock::time_point deadline = Clock::now() + milliseconds(10000);
  while (Configs(*fresh).size() < total && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(500));
  std::map<std::string, int> count;
  for (const Message& message : fresh->All())
    if (message.topic.ends_with("/config")) ++count[message.topic];
  EXPECT_EQ(count.size(), total) << Context(*fresh);
  for (const auto& [topic, n] : count) EXPECT_EQ(n, 1) << topic;

  const Scrape scrape = Fetch(metrics_port_);
  ASSERT_TRUE(scrape.samples.count("brivex_gateway_mqtt_reconnects_total")) << scrape.text;
  EXPECT_EQ(scrape.samples.at("brivex_gateway_mqtt_reconnects_total"), 1) << scrape.text;
}

// Configs of a previous run that this one no longer announces are cleared at start: a module
// taken out of the file, or all of them once discovery is off.
TEST_F(DiscoveryTest, ConfigsLeftByAPreviousRunAreCleared) {
  const struct {
    const char* what;
    bool discovery;
    bool cell_kept;
  } cases[] = {{"ghost taken out", true, true}, {"discovery turned off", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartGateway();
    std::map<std::string, std::string> before;
    {
      auto client = Watch();
      WaitIdentified(*client);
      before = Configs(*client);
    }
    gateway_->Signal(SIGTERM);
    ASSERT_EQ(gateway_->WaitExit(milliseconds(10000)), 0) << gateway_->Log();

    StartGateway(Config(c.discovery, false));
    auto client = Watch();
    ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online")) << Context(*client);
    // The ghost's configs end empty, the cell's stay (or end empty, discovery off).
    for (const auto& [topic, payload] : before) {
      const bool kept = c.cell_kept && topic.find("/plant_cell/") != std::string::npos;
      EXPECT_TRUE(client->WaitFor(topic, [&](const Message& m) {
        return kept ? !m.payload.empty() : m.payload.empty();
      })) << topic;
    }
    // The index lists what is announced now, and nothing when nothing is.
    // (The broker hands over the previous run's index first.)
    const std::optional<std::string> index =
        client->WaitFor("plant/gateway/discovery", [&](const Message& m) {
          return c.cell_kept ? !m.payload.empty() && m.payload.find("ghost") == std::string::npos
                             : m.payload.empty();
        });
    ASSERT_TRUE(index) << Context(*client);
    if (c.cell_kept) {
      const json topics = json::parse(*index, nullptr, false);
      ASSERT_TRUE(topics.is_array()) << *index;
      std::set<std::string> cell;
      for (const auto& [topic, payload] : before)
        if (topic.find("/plant_cell/") != std::string::npos) cell.insert(topic);
      EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()), cell);
    }
    gateway_->Signal(SIGTERM);
    ASSERT_EQ(gateway_->WaitExit(milliseconds(10000)), 0) << gateway_->Log();
    // The next case starts from a broker holding the first run's configs again.
    broker_->Kill();
    broker_ = std::make_unique<Broker>(dir_, port_);
    ASSERT_TRUE(broker_->Start());
  }
}

// Publishes each message retained (QoS 1) on a connection of its own; true once the broker
// acknowledged them all (bounded).
bool PublishRetained(int port, const std::vector<std::pair<std::string, std::string>>& messages) {
  mosquitto_lib_init();
  int acknowledged = 0;
  mosquitto* mosq = mosquitto_new(nullptr, true, &acknowledged);
  bool ok = mosq != nullptr;
  if (ok) {
    mosquitto_publish_callback_set(
        mosq, [](mosquitto*, void* count, int) { ++*static_cast<int*>(count); });
    ok = mosquitto_connect(mosq, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    for (const auto& [topic, payload] : messages)
      ok = ok && mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, true) == MOSQ_ERR_SUCCESS;
    const Clock::time_point deadline = Clock::now() + milliseconds(5000);
    while (ok && acknowledged < static_cast<int>(messages.size()) && Clock::now() < deadline)
      mosquitto_loop(mosq, 20, 1);
    ok = ok && acknowledged == static_cast<int>(messages.size());
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
  }
  mosquitto_lib_cleanup();
  return ok;
}

// The retained index is anybody's to write: a forged one makes the gateway clear only configs
// of its own (under its discovery prefix, for a node of its prefix, a channel's object), never
// another cell's, another discovery prefix's or another program's.
TEST_F(DiscoveryTest, ForgedIndexClearsNothingButOurOwnConfigs) {
  const std::string ha = kHa;
  const std::vector<std::string> foreign = {
      ha + "/switch/plantb_m9/do_1/config",             // cell "plantb"
      ha + "/switch/_plant-2fb_m9/do_1/config",         // cell "plant/b"
      ha + "/binary_sensor/plant_x/di_1/config/extra",  // deeper than a config
      ha + "/light/plant_x/do_1/config",                // not a component of ours
      ha + "/sensor/plant_x/di_1/config",               // an input is no sensor
      ha + "/switch/plant_x/plc/config",                // not a channel
      ha + "/switch/plant_x/do_16/config",              // no output 16
      ha + "/switch/plant_x/do_01/config",
      ha + "/switch/plant_/do_1/config",           // no module name
      ha + "/switch/plant_a.b/do_1/config",        // no module's name
      "homeassistant/switch/plant_x/do_1/config",  // another discovery prefix
      "plant/line1/plc/config",                    // another program's
      ha + "/status/config",
  };
  // A module taken out while the gateway was stopped: a config of ours, to be cleared.
  const std::string stale = ha + "/binary_sensor/plant_old/di_0/config";
  std::vector<std::pair<std::string, std::string>> retained;
  json index = json::array();
  for (const std::string& topic : foreign) {
    retained.emplace_back(topic, R"({"name":"not the gateway's"})");
    index.push_back(topic);
  }
  retained.emplace_back(stale, R"({"name":"old"})");
  index.push_back(stale);  // last: once it is cleared, the others had their turn
  retained.emplace_back("plant/gateway/discovery", index.dump());
  ASSERT_TRUE(PublishRetained(port_, retained));

  // Watching before the start: the clearing can come before a later subscription would.
  auto client = Watch();
  StartGateway();
  ASSERT_TRUE(client->WaitPayload(stale, "")) << Context(*client);
  ASSERT_TRUE(client->WaitPayload("plant/cell/status", "online")) << Context(*client);
  // A subscriber that comes now is handed what the broker still holds.
  Client late(port_);
  ASSERT_TRUE(late.Subscribe("#"));
  for (const std::string& topic : foreign) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(late.WaitFor(
                  topic, [](const Message& m) { return m.retained; }, milliseconds(2000)),
              R"({"name":"not the gateway's"})")
        << late.Dump();
    for (const Message& message : client->Received(topic))
      EXPECT_FALSE(message.payload.empty()) << "cleared";
  }
}

// Home Assistant's "online" in a burst: a bounded number of re-announces, however many
// came, and every config once more after the last of them. Re-announces are at least
// kReannounceGap apart, so from the burst's start to the last config seen, at most one
// per gap and one more.
TEST_F(DiscoveryTest, BurstOfOnlineIsAnsweredBoundedAndLast) {
  StartGateway();
  auto client = Watch();
  WaitIdentified(*client);
  const size_t total = Configs(*client).size();
  ASSERT_GT(total, 0u);
  client->Clear();
  const std::string status = std::string(kHa) + "/status";
  const Clock::time_point started = Clock::now();
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(client->Publish(status, "online"));

  // Seen from this client's connection, what the gateway published for the last "online"
  // comes after it.
  auto after_last = [&] {
    const std::vector<Message> all = client->All();
    size_t onlines = 0, last = 0;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].topic == status && all[i].payload == "online") {
        ++onlines;
        last = i;
      }
    std::set<std::string> topics;
    size_t configs = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!all[i].topic.ends_with("/config")) continue;
      ++configs;
      if (onlines == 100 && i > last) topics.insert(all[i].topic);
    }
    return std::make_pair(topics.size(), configs);
  };
  const Clock::time_point deadline =
      Clock::now() + brivex_gateway::kReannounceGap + milliseconds(20000);
  while (after_last().first < total && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  const auto [after, configs] = after_last();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(after, total) << "not every config after the last online\n" << Context(*client);
  const double gap = std::chrono::duration<double>(brivex_gateway::kReannounceGap).count();
  const size_t rounds = static_cast<size_t>(elapsed / gap) + 1;
  EXPECT_LE(configs, rounds * total) << configs << " configs in " << elapsed << " s";
}

// A reload that takes a module out takes its entities out of Home Assistant; the others stay.
TEST_F(DiscoveryTest, ModuleRemovedByAReloadLeavesHomeAssistant) {
  StartGateway();
  auto client = Watch();
  WaitIdentified(*client);
  const std::map<std::string, std::string> before = Configs(*client);
  client->Clear();
  dir_.Write("gateway.toml", Config(true, false));
  gateway_->Signal(SIGHUP);
  ASSERT_TRUE(gateway_->WaitLog("reloaded")) << gateway_->Log();
  size_t ghost = 0;
  for (const auto& [topic, payload] : before) {
    if (topic.find("/plant_ghost/") == std::string::npos) continue;
    ++ghost;
    EXPECT_TRUE(client->WaitPayload(topic, "")) << topic;
  }
  EXPECT_EQ(ghost, 32u);
  std::this_thread::sleep_for(milliseconds(300));
  for (const auto& [topic, payload] : Configs(*client))
    EXPECT_EQ(topic.find("/plant_cell/"), std::string::npos) << "cell's config touched: " << topic;
}

// The stats topic and /metrics tell the same story.
TEST_F(DiscoveryTest, StatsTopicAndMetricsAgree) {
  StartGateway();
  auto client = Watch();
  WaitIdentified(*client);
  const std::optional<std::string> report =
      client->WaitFor("plant/gateway/stats", nullptr, milliseconds(15000));
  ASSERT_TRUE(report) << Context(*client);
  EXPECT_FALSE(client->Received("plant/gateway/stats")[0].retained);
  const json stats = json::parse(*report, nullptr, false);
  ASSERT_TRUE(stats.is_object()) << *report;
  const Scrape scrape = Fetch(metrics_port_);
  ASSERT_EQ(scrape.status, 200) << gateway_->Log();

  // Every sample belongs to a family with a TYPE.
  for (const auto& [sample, value] : scrape.samples) {
    const std::string family = sample.substr(0, sample.find('{'));
    EXPECT_TRUE(scrape.types.count(family)) << sample;
  }
  EXPECT_EQ(scrape.types.at("brivex_module_polling_cycles_total"), "counter");
  EXPECT_EQ(scrape.types.at("brivex_module_online"), "gauge");

  EXPECT_EQ(stats["modules_configured"], 2);
  EXPECT_EQ(stats["modules_online"], 1);
  EXPECT_EQ(scrape.samples.at("brivex_module_online{module=\"cell\"}"), 1);
  EXPECT_EQ(scrape.samples.at("brivex_module_online{module=\"ghost\"}"), 0);
  // The scrape came after the report: counters only went up since.
  const double cycles = scrape.samples.at("brivex_module_polling_cycles_total{module=\"cell\"}") +
                        scrape.samples.at("brivex_module_polling_cycles_total{module=\"ghost\"}");
  EXPECT_GE(cycles, stats["polling_cycles"].get<double>());
  EXPECT_GT(stats["polling_cycles"].get<double>(), 0);
  EXPECT_GE(scrape.samples.at("brivex_gateway_mqtt_messages_published_total"),
            stats["mqtt_published"].get<double>());
  EXPECT_GT(stats["mqtt_published_per_s"].get<double>(), 0);
  EXPECT_EQ(scrape.samples.at("brivex_gateway_mqtt_reconnects_total"), stats["mqtt_reconnects"]);
  EXPECT_EQ(stats["mqtt_reconnects"], 0);
  EXPECT_GE(scrape.samples.at("brivex_module_errors_total{module=\"ghost\"}"), 1);
  EXPECT_EQ(scrape.samples.at("brivex_module_reconnects_total{module=\"cell\"}") +
                scrape.samples.at("brivex_module_reconnects_total{module=\"ghost\"}"),
            stats["reconnects"].get<double>());
  // Seen just now; the ghost never, so no sample rather than 1970.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(scrape.samples.at("brivex_module_last_seen_timestamp_seconds{module=\"cell\"}"), now,
              5);
  EXPECT_FALSE(scrape.samples.count("brivex_module_last_seen_timestamp_seconds{module=\"ghost\"}"));

  EXPECT_EQ(Fetch(metrics_port_, "/").status, 404);
  EXPECT_EQ(Fetch(metrics_port_, "/metrics/x").status, 404);
}

// What a reload relies on, on a link of its own: a new identity re-sends only the configs it
// changes, and Remove takes a module's entities away and out of the index.
TEST(GatewayDiscovery, IdentityChangeAndRemoval) {
  TempDir dir;
  const int port = FreeLoopbackPort();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  Client client(port);  // first: it sets the MQTT library up
  brivex_gateway::MqttConfig mqtt;
  mqtt.port = port;
  mqtt.client_id = "discovery-test";
  brivex_gateway::MqttLink link(mqtt, "", "p/gateway/status", "offline");
  brivex_gateway::Discovery discovery(brivex_gateway::HomeAssistantConfig{true, "ha"}, "p", &link);
  brivex_gateway::ModuleConfig a, b;
  a.name = "a";
  a.analog_inputs = 0;
  a.digital_outputs = false;
  b = a;
  b.name = "b";
  discovery.Announce(a, {});
  discovery.Announce(b, {});
  std::string error;
  ASSERT_TRUE(link.Start(&error)) << error;

  ASSERT_TRUE(client.Subscribe("#"));
  ASSERT_TRUE(client.WaitFor("ha/binary_sensor/p_b/di_15/config"));
  client.Clear();
  const brivex_gateway::ModuleIdentity identity{true, "00:50:C2:00:00:01", "Brivex 2", "3.1", "X"};
  discovery.Announce(a, identity);
  ASSERT_TRUE(client.WaitFor("ha/binary_sensor/p_a/di_15/config"));
  discovery.Announce(a, identity);  // the same again: nothing to send
  std::this_thread::sleep_for(milliseconds(300));
  for (int n = 0; n < 16; ++n) {
    const std::string topic = "ha/binary_sensor/p_a/di_" + std::to_string(n) + "/config";
    const std::vector<Message> sent = client.Received(topic);
    ASSERT_EQ(sent.size(), 1u) << topic;
    EXPECT_EQ(json::parse(sent[0].payload)["device"]["model"], "Brivex 2");
  }
  EXPECT_TRUE(client.Received("ha/binary_sensor/p_b/di_0/config").empty()) << client.Dump();

  client.Clear();  // the index found below is the one Remove publishes
  discovery.Remove("b");
  for (int n = 0; n < 16; ++n)
    EXPECT_TRUE(client.WaitPayload("ha/binary_sensor/p_b/di_" + std::to_string(n) + "/config", ""))
        << n;
  const std::optional<std::string> index = client.WaitFor("p/gateway/discovery");
  ASSERT_TRUE(index);
  const json topics = json::parse(*index);
  EXPECT_EQ(topics.size(), 16u);
  for (const json& topic : topics)
    EXPECT_NE(topic.get<std::string>().find("/p_a/"), std::string::npos) << topic;
  link.Finish({}, milliseconds(2000));
}

// Bad [homeassistant] and [metrics] tables stop the gateway before it starts, and so does
// a metrics address it cannot listen on.
TEST(GatewayReportConfig, RejectedBeforeStarting) {
  TempDir dir;
  const int taken = FreeLoopbackPort();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(taken));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  const std::string mqtt = MqttSection(FreeLoopbackPort(), "plant");
  struct Case {
    const char* what;
    std::string tables;
    const char* mode;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"wildcard in the discovery prefix", "[homeassistant]\ndiscovery = true\nprefix = \"ha/+\"\n",
       "--check", ":8:10: prefix must not contain the wildcards"},
      {"discovery misspelt", "[homeassistant]\ndiscover = true\n", "--check",
       ":7:1: unknown key 'discover' in [homeassistant]"},
      {"listen without a port", "[metrics]\nlisten = \"127.0.0.1\"\n", "--check",
       ":7:10: listen must be host:port"},
      {"listen on a port in use",
       "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(taken) + "\"\n", "--config",
       "cannot listen on 127.0.0.1:" + std::to_string(taken)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Write("bad.toml", mqtt + c.tables);
    std::string output;
    EXPECT_EQ(RunGatewayOnce(dir, {c.mode, path}, &output), 1) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  close(holder);
}

}  // namespace
}  // namespace brivex::test
