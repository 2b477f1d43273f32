// Command payloads that must not be carried out: each refused with a result that says why,
// checked on the parser alone and then through a real broker, where the payload keeps its
// exact MQTT length (a NUL byte and what follows it included).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "gateway/gateway_harness.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using brivex_gateway::OutputCommand;
using brivex_gateway::ParseCommand;
using nlohmann::json;
using std::chrono::milliseconds;
using namespace std::string_literals;

constexpr uint16_t kCommandable = 0x0008 | 0x0020;  // outputs 3 and 5

struct Hostile {
  const char* what;
  std::string payload;
  const char* error;  // a part of the reason
  json id;            // what the result echoes
};

// Each would be carried out (or echo a wrong id) by a parser that ends at a NUL, lets the
// last of two keys win, or rounds a number.
const std::vector<Hostile>& HostilePayloads() {
  static const std::vector<Hostile> cases = {
      {"NUL after the object", "{\"id\":\"n1\",\"outputs\":{\"3\":true}}\0{\"x\":1}"s, "NUL byte",
       nullptr},
      {"NUL alone after the object", "{\"id\":\"n2\",\"outputs\":{\"3\":true}}\0"s, "NUL byte",
       nullptr},
      {"NUL inside a string", "{\"id\":\"n\0x\",\"outputs\":{\"3\":true}}"s, "NUL byte", nullptr},
      {"output given twice", R"({"id":"d1","outputs":{"3":true,"3":false}})", R"(has "3" twice)",
       "d1"},
      {"output twice, same state", R"({"id":"d2","outputs":{"3":true,"3":true}})",
       R"(has "3" twice)", "d2"},
      {"id given twice", R"({"id":"first","outputs":{"3":true},"id":"second"})",
       R"(member "id" given twice)", nullptr},
      {"outputs given twice", R"({"id":"d3","outputs":{"3":true},"outputs":{"5":true}})",
       R"(member "outputs" given twice)", "d3"},
      {"value given twice", R"({"id":"d4","value":0,"value":8})", R"(member "value" given twice)",
       "d4"},
      {"id past 2^53", R"({"id":9007199254740992,"outputs":{"3":true}})", "echoed exactly",
       nullptr},
      {"id past 2^64", R"({"id":123456789012345678901234567890,"outputs":{"3":true}})",
       "echoed exactly", nullptr},
      {"negative id past 2^53", R"({"id":-9007199254740992,"outputs":{"3":true}})",
       "echoed exactly", nullptr},
      {"id with a fraction", R"({"id":1.5,"outputs":{"3":true}})", "echoed exactly", nullptr},
      {"id with an exponent", R"({"id":1e3,"outputs":{"3":true}})", "echoed exactly", nullptr},
  };
  return cases;
}

TEST(GatewayCommandPayload, HostilePayloadsAreRefusedWithTheReason) {
  for (const Hostile& c : HostilePayloads()) {
    SCOPED_TRACE(c.what);
    std::string error;
    json id = "untouched";
    const std::optional<OutputCommand> command =
        ParseCommand("outputs/set", c.payload, kCommandable, &error, &id);
    EXPECT_FALSE(command) << "carried out: mask " << command->mask << " value " << command->value;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(id, c.id);
  }
  // The one-output form compares the whole payload: a NUL makes it neither ON nor OFF.
  std::string error;
  json id;
  EXPECT_FALSE(ParseCommand("do/3/set", "ON\0junk"s, kCommandable, &error, &id));
  EXPECT_FALSE(ParseCommand("do/3/set", "ON\0"s, kCommandable, &error, &id));
}

TEST(GatewayCommandPayload, ValidFormsStillWork) {
  const struct {
    const char* what;
    std::string subtopic, payload;
    uint16_t mask, value;
    json id;
  } cases[] = {
      {"string id, some outputs", "outputs/set", R"({"id":"abc","outputs":{"3":"ON","5":false}})",
       0x0028, 0x0008, "abc"},
      {"no id", "outputs/set", R"({"outputs":{"5":true}})", 0x0020, 0x0020, nullptr},
      {"largest exact id", "outputs/set", R"({"id":9007199254740991,"outputs":{"3":true}})", 0x0008,
       0x0008, json(int64_t{9007199254740991})},
      {"smallest exact id", "outputs/set", R"({"id":-9007199254740991,"outputs":{"3":true}})",
       0x0008, 0x0008, json(int64_t{-9007199254740991})},
      {"id zero, spaces and newlines", "outputs/set",
       " {\n \"id\" : 0 ,\"outputs\":{\"3\":\"OFF\"}}\n", 0x0008, 0x0000, json(0)},
      // An escaped NUL is a character of the string, echoed as written.
      {"escaped NUL in the id", "outputs/set", R"({"id":"a\u0000b","outputs":{"3":true}})", 0x0008,
       0x0008, "a\0b"s},
      // The same key in two objects is no duplicate.
      {"same key at two levels", "outputs/set", R"({"id":"3","outputs":{"3":true}})", 0x0008,
       0x0008, "3"},
      {"all outputs", "outputs/set", R"({"id":7,"value":0})", 0xFFFF, 0x0000, json(7)},
      {"one output", "do/5/set", "ON", 0x0020, 0x0020, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    json id;
    const uint16_t commandable = c.mask == 0xFFFF ? 0xFFFF : kCommandable;
    const std::optional<OutputCommand> command =
        ParseCommand(c.subtopic, c.payload, commandable, &error, &id);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->mask, c.mask);
    EXPECT_EQ(command->value, c.value);
    EXPECT_EQ(command->id, c.id);
    // Echoed as given.
    EXPECT_EQ(json::parse(brivex_gateway::ResultPayload(command->id, true, ""))["id"], c.id);
  }
}

// One output's payload: the forms a switch is sent in are taken, anything else is refused
// with the forms that are.
TEST(GatewayCommandPayload, OneOutputTakesTheSwitchForms) {
  const struct {
    std::string payload;
    std::optional<bool> on;  // nullopt: refused
  } cases[] = {
      {"ON", true},
      {"OFF", false},
      {"on", true},
      {"off", false},
      {"On", true},
      {"oFf", false},
      {"true", true},
      {"false", false},
      {"TRUE", true},
      {"False", false},
      {"1", true},
      {"0", false},
      {"", std::nullopt},
      {"ON ", std::nullopt},
      {" on", std::nullopt},
      {"yes", std::nullopt},
      {"2", std::nullopt},
      {"01", std::nullopt},
      {"onn", std::nullopt},
      {"\"ON\"", std::nullopt},
      {"o\0n"s, std::nullopt},
      {"1\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("payload \"" + c.payload + "\"");
    std::string error;
    json id = "untouched";
    const std::optional<OutputCommand> command =
        ParseCommand("do/5/set", c.payload, kCommandable, &error, &id);
    EXPECT_EQ(id, nullptr);
    if (c.on) {
      ASSERT_TRUE(command) << error;
      EXPECT_EQ(command->mask, 0x0020);
      EXPECT_EQ(command->value, *c.on ? 0x0020 : 0x0000);
    } else {
      EXPECT_FALSE(command) << "carried out: value " << command->value;
      EXPECT_EQ(error, "payload must be ON or OFF (in any case), true or false, 1 or 0");
    }
  }
}

// Through the broker: each refused, its result saying why, no output switched; then a
// good command works, so the refusals were not a module that takes nothing.
TEST(GatewayCommandPayload, HostilePayloadsThroughTheBrokerSwitchNothing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int port = FreeLoopbackPort();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  Gateway gateway(dir, MqttSection(port, "plant") +
                           ModuleSection("cell", module->Address(),
                                         "period_ms = 50\ncommandable_outputs = [3, 5]\n"
                                         "analog_inputs = []"));
  ASSERT_TRUE(gateway.Start());
  Client client(port);
  ASSERT_TRUE(client.Subscribe("plant/#"));
  auto context = [&] { return "received:\n" + client.Dump() + "gateway log:\n" + gateway.Log(); };
  ASSERT_TRUE(client.WaitPayload("plant/cell/status", "online")) << context();
  ASSERT_TRUE(client.WaitPayload("plant/cell/do/3", "OFF")) << context();
  auto outputs = [&] {
    const std::vector<uint8_t> bytes = module->RegisterBytes(33);
    return bytes.size() == 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0xFFFF;
  };
  ASSERT_EQ(outputs(), 0);

  for (const Hostile& c : HostilePayloads()) {
    SCOPED_TRACE(c.what);
    client.Clear();
    ASSERT_TRUE(client.Publish("plant/cell/outputs/set", c.payload));
    const std::optional<std::string> result = client.WaitFor("plant/cell/result");
    ASSERT_TRUE(result) << context();
    const json answer = json::parse(*result, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << *result;
    EXPECT_EQ(answer["ok"], false) << *result;
    EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << *result;
    EXPECT_EQ(answer["id"], c.id) << *result;
    EXPECT_TRUE(client.Received("plant/cell/do/3").empty()) << context();
    EXPECT_EQ(outputs(), 0);
  }

  client.Clear();
  ASSERT_TRUE(
      client.Publish("plant/cell/outputs/set", R"({"id":9007199254740991,"outputs":{"3":true}})"));
  EXPECT_EQ(client.WaitFor("plant/cell/result"), R"({"id":9007199254740991,"ok":true})")
      << context();
  EXPECT_EQ(client.WaitFor("plant/cell/do/3"), "ON") << context();
  EXPECT_EQ(outputs(), 0x0008);
}

}  // namespace
}  // namespace brivex::test
