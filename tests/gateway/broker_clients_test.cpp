// What clients of the broker can do to the gateway: flood its journal with commands it
// refuses, and, unless the broker's ACL says otherwise, switch outputs. Checked on a real
// mosquitto, with the ACL of docs/gateway.md itself.
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The module's outputs as it holds them (register OUTPUTS, address 33, big-endian).
uint16_t ModuleOutputs(const sim::SimulatedModule& module) {
  const std::vector<uint8_t> bytes = module.RegisterBytes(33);
  return bytes.size() == 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0xFFFF;
}

// Thousands of commands the gateway refuses or cannot route: each kind costs the journal a
// few lines, and the summaries account for every one of them.
TEST(BrokerClients, AFloodOfBadCommandsCostsTheJournalAFewLines) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int port = FreeLoopbackPort();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  std::unique_ptr<sim::SimulatedModule> module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  Gateway gateway(dir, MqttSection(port, "plant") +
                           ModuleSection("m", module->Address(), "commandable_outputs = [0]"));
  ASSERT_TRUE(gateway.Start());
  Client client(port);
  ASSERT_TRUE(client.Subscribe("plant/m/#"));
  ASSERT_TRUE(client.WaitPayload("plant/m/status", "online")) << gateway.Log();

  constexpr int kEach = 3000;
  const struct {
    const char* what;
    std::string topic, payload;
    const char* marker;  // in each of its log lines, one by one or summarised
  } floods[] = {
      {"malformed", "plant/m/outputs/set", "{\"outputs\":", "command on outputs/set refused"},
      {"unknown module", "plant/nobody/do/0/set", "ON", "unknown module \"nobody\""},
  };
  const Clock::time_point began = Clock::now();
  for (const auto& flood : floods)
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(client.Publish(flood.topic, flood.payload));
  // Routed in order: once this one is answered, the flood has been through the gateway.
  ASSERT_TRUE(client.Publish("plant/m/outputs/set", R"({"id":"last","outputs":{"0":true}})"));
  EXPECT_EQ(client.WaitFor(
                "plant/m/result",
                [](const Message& m) { return m.payload.find("\"last\"") != std::string::npos; },
                milliseconds(60000)),
            R"({"id":"last","ok":true})")
      << gateway.Log();
  gateway.Signal(SIGTERM);  // the stop logs what is still counted
  ASSERT_EQ(gateway.WaitExit(milliseconds(10000)), 0) << gateway.Log();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - began);

  const std::string log = gateway.Log();
  const std::regex summary("(\\d+) more since the last entry");
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.what);
    int lines = 0, accounted = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(flood.marker) == std::string::npos) continue;
      ++lines;
      std::smatch match;
      accounted += std::regex_search(line, match, summary) ? std::stoi(match[1]) : 1;
    }
    // Five one by one, a summary a minute, and the one the stop writes.
    EXPECT_LE(lines, 5 + 1 + static_cast<int>(minutes.count()) + 1) << log.substr(0, 4000);
    EXPECT_EQ(accounted, kEach) << log.substr(0, 4000);
  }
}

// The mosquitto ACL that docs/gateway.md gives, read from the document: the gateway still
// publishes everything and takes commands, the named clients switch outputs, and nobody
// else can, nor forge a value.
TEST(BrokerClients, TheDocumentedAclLetsOnlyNamedClientsCommand) {
  const std::string doc = ReadFile(BRIVEX_GATEWAY_DOC);
  const std::string fence = "```\n# /etc/mosquitto/brivex.acl";
  const size_t begin = doc.find(fence);
  ASSERT_NE(begin, std::string::npos) << "no ACL in " << BRIVEX_GATEWAY_DOC;
  const size_t end = doc.find("\n```", begin + fence.size());
  ASSERT_NE(end, std::string::npos);
  const std::string acl = doc.substr(begin + 4, end - begin - 4 + 1);

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string acl_file = dir.Write("brivex.acl", acl);
  const std::string passwd = dir.path() + "/brivex.passwd";
  const struct {
    const char* user;
    const char* password;
  } accounts[] = {{"brivex-gateway", "gw-secret"},
                  {"operator", "op-secret"},
                  {"homeassistant", "ha-secret"},
                  {"viewer", "view-secret"}};  // an account the ACL does not name
  for (const auto& account : accounts)
    ASSERT_TRUE(Shell(std::string("mosquitto_passwd -b ") + (&account == accounts ? "-c " : "") +
                      passwd + " " + account.user + " " + account.password));
  const std::string gateway_password = dir.Write("gw-password", "gw-secret\n");
  // A broker started as root reads its files as the mosquitto user.
  ASSERT_TRUE(Shell("chmod 755 " + dir.path() + " && chmod 644 " + acl_file + " " + passwd));

  const int port = FreeLoopbackPort();
  Broker broker(dir, port,
                "allow_anonymous true\npassword_file " + passwd + "\nacl_file " + acl_file +
                    "\nlog_type all\n");
  ASSERT_TRUE(broker.Start()) << ReadFile(dir.path() + "/mosquitto.log");
  std::unique_ptr<sim::SimulatedModule> module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  module->SetInputs(0x0000);
  Gateway gateway(dir, MqttSection(port, "plant",
                                   "username = \"brivex-gateway\"\npassword_file = \"" +
                                       gateway_password + "\"") +
                           ModuleSection("m", module->Address(), "commandable_outputs = \"all\"") +
                           "[homeassistant]\ndiscovery = true\n");
  ASSERT_TRUE(gateway.Start());
  // Anonymous, so read only: it sees all the gateway publishes.
  Client watch(port);
  ASSERT_TRUE(watch.Subscribe("#"));
  ASSERT_TRUE(watch.WaitPayload("plant/m/status", "online")) << watch.Dump() << gateway.Log();
  ASSERT_TRUE(watch.WaitFor("homeassistant/switch/plant_m/do_0/config")) << watch.Dump();

  const struct {
    const char* who;
    std::string login;  // mosquitto_pub's options
    std::string topic, payload;
    bool allowed;
  } cases[] = {
      {"anonymous", "", "plant/m/do/1/set", "ON", false},
      {"anonymous, all outputs", "", "plant/m/outputs/set", R"({"value":65535})", false},
      {"an account the ACL does not name", "-u viewer -P view-secret", "plant/m/outputs/set",
       R"({"outputs":{"2":true}})", false},
      {"anonymous, a forged status", "-r", "plant/m/status", "offline", false},
      {"operator, a forged input", "-u operator -P op-secret -r", "plant/m/di/0", "ON", false},
      {"operator", "-u operator -P op-secret", "plant/m/do/0/set", "ON", true},
      {"operator, some outputs", "-u operator -P op-secret", "plant/m/outputs/set",
       R"({"outputs":{"4":true}})", true},
      {"Home Assistant", "-u homeassistant -P ha-secret", "plant/m/do/3/set", "ON", true},
  };
  int denied = 0, allowed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string payload = dir.Write("payload", c.payload);
    ASSERT_TRUE(Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 " + c.login +
                      " -t " + c.topic + " -f " + payload));
    (c.allowed ? allowed : denied) += 1;
  }
  const std::string broker_log = dir.path() + "/mosquitto.log";
  const Clock::time_point deadline = Clock::now() + milliseconds(10000);
  while (Count(ReadFile(broker_log), "Denied PUBLISH") < denied && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  auto ok_results = [&] {
    int ok = 0;
    for (const Message& m : watch.Received("plant/m/result"))
      ok += m.payload.find("\"ok\":true") != std::string::npos;
    return ok;
  };
  while (ok_results() < allowed && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));

  EXPECT_EQ(ok_results(), allowed) << watch.Dump();
  EXPECT_EQ(watch.Received("plant/m/result").size(), static_cast<size_t>(allowed)) << watch.Dump();
  // Exactly the refused ones: none of the gateway's own.
  EXPECT_EQ(Count(ReadFile(broker_log), "Denied PUBLISH"), denied) << ReadFile(broker_log);
  EXPECT_EQ(ModuleOutputs(*module), 0x0019) << "outputs 0, 3 and 4 only";
  Client late(port);
  ASSERT_TRUE(late.Subscribe("plant/m/#"));
  auto retained = [](const Message& m) { return m.retained; };
  EXPECT_EQ(late.WaitFor("plant/m/status", retained), "online") << late.Dump();
  EXPECT_EQ(late.WaitFor("plant/m/di/0", retained), "OFF") << late.Dump();
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.WaitExit(milliseconds(10000)), 0) << gateway.Log();
}

}  // namespace
}  // namespace brivex::test
