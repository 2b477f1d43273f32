// The gateway's configuration file: defaults, every key read, and each kind of mistake
// reported at its line and column.
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace brivex_gateway {
namespace {

using ::testing::HasSubstr;

// Feeds TOML texts to ParseConfig and checks one of two results: a config whose fields hold the
// given or default values, or no config and a list of errors with line, column and words. Good
// files are checked field by field, and Describe prints the errors if one is refused. Broken files
// are mostly built from kHead and Module, whose fixed line counts the expected positions rest on,
// so a line added to either shifts the table. The last test takes the same path through LoadConfig
// and a real file.
constexpr const char* kMinimal = R"([mqtt]
url = "mqtt://127.0.0.1:1883"
prefix = "plant"

[[module]]
name = "press1"
address = "192.168.16.101"
period_ms = 100
commandable_outputs = "all"
)";

// Joins the errors one to a line for an assertion's message, so a file refused by surprise shows
// why. The name is fixed at t.toml, also for the test that loads a file from disk; an empty list
// gives an empty string.
std::string Describe(const std::vector<ConfigError>& errors) {
  std::string text;
  for (const ConfigError& error : errors) text += FormatError("t.toml", error) + "\n";
  return text;
}

TEST(GatewayConfig, MinimalFileTakesTheDefaults) {
  std::vector<ConfigError> errors;
  auto config = ParseConfig(kMinimal, "t.toml", &errors);
  // ASSERT and not EXPECT, because the lines below dereference config and must not run without
  // one.
  ASSERT_TRUE(config) << Describe(errors);
  EXPECT_TRUE(errors.empty());

  const MqttConfig& mqtt = config->mqtt;
  EXPECT_EQ(mqtt.host, "127.0.0.1");
  EXPECT_EQ(mqtt.port, 1883);
  EXPECT_FALSE(mqtt.tls);
  EXPECT_EQ(mqtt.prefix, "plant");
  // From here to keepalive_s the file says nothing, so these are defaults; the host, port and
  // prefix above come from the file.
  EXPECT_EQ(mqtt.client_id, "brivex-gateway");
  EXPECT_EQ(mqtt.username, "");
  EXPECT_EQ(mqtt.password_file, "");
  EXPECT_EQ(mqtt.keepalive_s, 30);

  ASSERT_EQ(config->modules.size(), 1u);
  const ModuleConfig& module = config->modules[0];
  EXPECT_EQ(module.name, "press1");
  EXPECT_EQ(module.address, "192.168.16.101");
  // The address is kept twice, as the text written and as its four numbers in reading order. The
  // outer parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(module.address_bytes, (std::array<int32_t, 4>{192, 168, 16, 101}));
  EXPECT_EQ(module.period_ms, 100);
  EXPECT_TRUE(module.digital_inputs);
  EXPECT_TRUE(module.digital_outputs);
  // Channel sets are masks with bit k for channel k, so 0xFFFF is all 16. Here the key is missing
  // and every analog input is on; commandable_outputs below reaches the same mask through the word
  // "all".
  EXPECT_EQ(module.analog_inputs, 0xFFFF);
  EXPECT_EQ(module.commandable_outputs, 0xFFFF);
  // With no deadband or interval in the file, all the inputs' rules hold the same defaults. With
  // percent false the deadband is a voltage, 0.05 V.
  for (const AnalogRule& rule : module.analog) {
    EXPECT_DOUBLE_EQ(rule.deadband, 0.05);
    EXPECT_FALSE(rule.percent);
    EXPECT_EQ(rule.min_interval_ms, 1000);
    EXPECT_EQ(rule.max_interval_ms, 60000);
  }
  // A channel without a name has an empty string, not a made-up one such as its number.
  for (size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(module.di_names[k], "");
    EXPECT_EQ(module.do_names[k], "");
    EXPECT_EQ(module.ai_names[k], "");
  }
  EXPECT_FALSE(config->homeassistant.discovery);
  // The prefix is filled in even while discovery is off, so turning discovery on needs no second
  // key.
  EXPECT_EQ(config->homeassistant.prefix, "homeassistant");
  EXPECT_FALSE(config->metrics.enabled);
}

// Each case adds one table to kMinimal and checks the fields of both, which also shows that the
// table left out keeps its defaults. The two differ in how they are turned on: [homeassistant] has
// a discovery key, while a [metrics] header alone is enough.
TEST(GatewayConfig, HomeAssistantAndMetricsTables) {
  struct Case {
    const char* what;
    // Must open with a table header: the text lands after the keys of kMinimal's [[module]], and a
    // bare key would be read as one of that module's.
    const char* tables;
    bool discovery;
    const char* ha_prefix;
    bool metrics;
    // Expected also where metrics is false, since host and port hold their defaults then too.
    const char* host;
    int port;
  };
  // In the IPv6 case "[::1]:9108" gives host "::1" and port 9108: the brackets only part the
  // address from the port and are not kept.
  const std::vector<Case> cases = {
      {"discovery on, default prefix", "[homeassistant]\ndiscovery = true\n", true, "homeassistant",
       false, "127.0.0.1", 9108},
      {"prefix of two levels", "[homeassistant]\ndiscovery = true\nprefix = \"site/ha\"\n", true,
       "site/ha", false, "127.0.0.1", 9108},
      {"empty [metrics] turns it on at the default", "[metrics]\n", false, "homeassistant", true,
       "127.0.0.1", 9108},
      {"metrics elsewhere", "[metrics]\nlisten = \"0.0.0.0:9200\"\n", false, "homeassistant", true,
       "0.0.0.0", 9200},
      {"metrics on IPv6 loopback", "[metrics]\nlisten = \"[::1]:9108\"\n", false, "homeassistant",
       true, "::1", 9108},
  };
  for (const Case& c : cases) {
    // Puts the case's name into any failure below. A failed ASSERT_TRUE leaves the whole test, so
    // the cases after it do not run.
    SCOPED_TRACE(c.what);
    std::vector<ConfigError> errors;
    // kMinimal ends in a newline, so the added header starts a line of its own. The std::string is
    // needed because two char pointers cannot be added.
    auto config = ParseConfig(std::string(kMinimal) + c.tables, "t.toml", &errors);
    ASSERT_TRUE(config) << Describe(errors);
    EXPECT_EQ(config->homeassistant.discovery, c.discovery);
    EXPECT_EQ(config->homeassistant.prefix, c.ha_prefix);
    EXPECT_EQ(config->metrics.enabled, c.metrics);
    EXPECT_EQ(config->metrics.host, c.host);
    EXPECT_EQ(config->metrics.port, c.port);
  }
}

// A missing commandable_outputs gives mask 0, the opposite of a missing analog_inputs, which gives
// all 16. Changing this default would open outputs to commands in files that never asked for it.
TEST(GatewayConfig, OutputsAreNotCommandableUnlessSaid) {
  std::vector<ConfigError> errors;
  auto config = ParseConfig(R"([mqtt]
url = "mqtt://localhost"
[[module]]
name = "m"
address = "10.0.0.1"
)",
                            "t.toml", &errors);
  ASSERT_TRUE(config) << Describe(errors);
  EXPECT_EQ(config->mqtt.prefix, "brivex");
  EXPECT_EQ(config->modules[0].commandable_outputs, 0);
  // The default period is seen here; kMinimal writes its own 100, so the same check there proves
  // only that the key is read.
  EXPECT_EQ(config->modules[0].period_ms, 100);
}

TEST(GatewayConfig, FileWithoutModulesIsValid) {
  std::vector<ConfigError> errors;
  auto config = ParseConfig("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n", "t.toml", &errors);
  ASSERT_TRUE(config) << Describe(errors);
  EXPECT_TRUE(config->modules.empty());
  EXPECT_EQ(config->mqtt.port, 1883);
}

// Gives most keys a value other than the default, so that a key read but dropped shows up. The
// second module sets little, to show that nothing of the first one carries over to it.
TEST(GatewayConfig, FullFile) {
  std::vector<ConfigError> errors;
  // In TOML, [module.analog.3] and [module.names] belong to the latest [[module]] above them, so
  // they must stay before the second [[module]] to apply to press1.
  auto config = ParseConfig(R"([mqtt]
url = "mqtts://broker.plant.example:8884"
prefix = "site/cell-2"
client_id = "gw-cell2"
username = "gw"
password_file = "/run/credentials/brivex-gateway.service/mqtt-password"
ca_file = "/etc/brivex/ca.pem"
cert_file = "/etc/brivex/gw.pem"
key_file = "/etc/brivex/gw.key"
keepalive_s = 15

[[module]]
name = "press1"
address = "192.168.16.101"
period_ms = 50
digital_inputs = false
digital_outputs = true
analog_inputs = [0, 3]
commandable_outputs = [0, 1, 7]
deadband = "2%"
min_interval_ms = 500
max_interval_ms = 30000
[module.analog.3]
deadband = 0.2
max_interval_ms = 10000
name = "pressure"
[module.names]
di = { 0 = "door", 4 = "guard" }
do = { 15 = "lamp" }
ai = { 0 = "temperature" }

[[module]]
name = "press_2"
address = "192.168.16.102"
analog_inputs = []
deadband = 1
)",
                            "t.toml", &errors);
  ASSERT_TRUE(config) << Describe(errors);

  const MqttConfig& mqtt = config->mqtt;
  EXPECT_EQ(mqtt.host, "broker.plant.example");
  // A port in the url wins over the scheme's default, which would be 8883 for mqtts.
  EXPECT_EQ(mqtt.port, 8884);
  EXPECT_TRUE(mqtt.tls);
  EXPECT_EQ(mqtt.prefix, "site/cell-2");
  EXPECT_EQ(mqtt.client_id, "gw-cell2");
  EXPECT_EQ(mqtt.username, "gw");
  EXPECT_EQ(mqtt.password_file, "/run/credentials/brivex-gateway.service/mqtt-password");
  EXPECT_EQ(mqtt.ca_file, "/etc/brivex/ca.pem");
  EXPECT_EQ(mqtt.cert_file, "/etc/brivex/gw.pem");
  EXPECT_EQ(mqtt.key_file, "/etc/brivex/gw.key");
  EXPECT_EQ(mqtt.keepalive_s, 15);

  ASSERT_EQ(config->modules.size(), 2u);
  const ModuleConfig& press = config->modules[0];
  EXPECT_EQ(press.period_ms, 50);
  EXPECT_FALSE(press.digital_inputs);
  EXPECT_TRUE(press.digital_outputs);
  // The list [0, 3] becomes 1 + 8 = 9, and [0, 1, 7] below becomes 1 + 2 + 128 = 131.
  EXPECT_EQ(press.analog_inputs, (1 << 0) | (1 << 3));
  EXPECT_EQ(press.commandable_outputs, (1 << 0) | (1 << 1) | (1 << 7));
  // Input 3 keeps the module's min interval and takes its own deadband and max interval.
  EXPECT_TRUE(press.analog[0].percent);
  // A percentage is stored as written: "2%" is 2.0 with percent set, not 0.02.
  EXPECT_DOUBLE_EQ(press.analog[0].deadband, 2.0);
  EXPECT_EQ(press.analog[0].min_interval_ms, 500);
  EXPECT_EQ(press.analog[0].max_interval_ms, 30000);
  // The unit goes with the number. Input 3's plain 0.2 must clear the module's percent flag, or it
  // would be taken as 0.2% and not 0.2 V.
  EXPECT_FALSE(press.analog[3].percent);
  EXPECT_DOUBLE_EQ(press.analog[3].deadband, 0.2);
  EXPECT_EQ(press.analog[3].min_interval_ms, 500);
  EXPECT_EQ(press.analog[3].max_interval_ms, 10000);
  EXPECT_EQ(press.di_names[0], "door");
  EXPECT_EQ(press.di_names[4], "guard");
  EXPECT_EQ(press.di_names[1], "");
  EXPECT_EQ(press.do_names[15], "lamp");
  EXPECT_EQ(press.ai_names[0], "temperature");
  // This name comes from [module.analog.3] and the one above from names.ai; both end up in
  // ai_names. Naming one input in both places is an error, tested among the broken files.
  EXPECT_EQ(press.ai_names[3], "pressure");

  const ModuleConfig& second = config->modules[1];
  EXPECT_EQ(second.name, "press_2");
  // An empty list means no inputs, unlike a missing key, which means all of them.
  EXPECT_EQ(second.analog_inputs, 0);
  // The integer 1 is accepted as a deadband of 1.0. The rule is filled in for input 9 although
  // this module reads no analog inputs.
  EXPECT_DOUBLE_EQ(second.analog[9].deadband, 1.0);
  EXPECT_EQ(second.commandable_outputs, 0);
}

// Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. One closing slash is allowed,
// and IPv6 brackets are taken off the host; a longer path is refused, as the broken files show.
TEST(GatewayConfig, PlainUrlPortDefaultsByScheme) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
  };
  // Each element names Case because the loop cannot deduce a type from bare nested braces.
  for (const Case& c : {Case{"mqtt://h", "h", 1883, false}, Case{"mqtts://h", "h", 8883, true},
                        Case{"mqtt://10.1.2.3:1900/", "10.1.2.3", 1900, false},
                        Case{"mqtt://[::1]:1884", "::1", 1884, false}}) {
    std::vector<ConfigError> errors;
    auto config = ParseConfig(std::string("[mqtt]\nurl = \"") + c.url + "\"\n", "t.toml", &errors);
    ASSERT_TRUE(config) << c.url << "\n" << Describe(errors);
    EXPECT_EQ(config->mqtt.host, c.host) << c.url;
    EXPECT_EQ(config->mqtt.port, c.port) << c.url;
    EXPECT_EQ(config->mqtt.tls, c.tls) << c.url;
  }
}

// Broken files, each with the place and the words of its first error. A module's keys
// follow the two lines of kHead, so they start on line 3.
constexpr const char* kHead = "[mqtt]\nurl = \"mqtt://127.0.0.1\"\n";

// A text that must be refused, with the place and words of its first error. Lines and columns
// count from 1; 0 and 0 stand for an error with no place in the file, such as a missing [mqtt]
// table.
struct Broken {
  const char* what;
  // Owns its text, since most cases are joined from temporaries that are gone once the table is
  // built.
  std::string text;
  int line;
  int column;
  // Only a part of the message, enough to tell this mistake from others.
  const char* message;
};

std::string Module(const std::string& keys) {
  return std::string(kHead) + "[[module]]\nname = \"m\"\naddress = \"10.0.0.1\"\n" + keys;
}

// Where an error points depends on its kind: an unknown key or a bad channel number used as a key
// at that key, a bad value at the value, a missing key at its table's header. For a duplicate it
// is the second use, with the first one's line in the message.
TEST(GatewayConfig, BrokenFilesAreReportedWhereTheMistakeIs) {
  // A column worked out: in "period_ms = 5" the key takes 9 columns and " = " three more, so the
  // value is at 13. A string starts at its opening quote, hence 7 for url. In "analog_inputs = [0,
  // 16]" the error points at the entry 16, column 21, and not at the list.
  const std::vector<Broken> cases = {
      {"syntax", "[mqtt\nurl = 1\n", 1, 6, "expected ']'"},
      {"unknown top-level key", "modules = []\n" + std::string(kHead), 1, 1,
       "unknown key 'modules' in the file (did you mean 'module'?)"},
      {"unknown [mqtt] key", std::string(kHead) + "prefx = \"p\"\n", 3, 1,
       "unknown key 'prefx' in [mqtt] (did you mean 'prefix'?)"},
      {"unknown module key", Module("commandable_output = \"all\"\n"), 6, 1,
       "unknown key 'commandable_output' in [[module]] (did you mean 'commandable_outputs'?)"},
      {"unknown analog key", Module("[module.analog.2]\nname = \"p\"\nfoo = 1\n"), 8, 1,
       "unknown key 'foo' in [module.analog.2]"},
      {"unknown names kind", Module("[module.names]\nao = { 0 = \"x\" }\n"), 7, 1,
       "unknown key 'ao' in [module.names]"},
      {"no [mqtt]", "[[module]]\nname = \"m\"\naddress = \"10.0.0.1\"\n", 0, 0, "no [mqtt] table"},
      {"no url", "[mqtt]\nprefix = \"p\"\n", 1, 1, "[mqtt] has no url"},
      {"url scheme", "[mqtt]\nurl = \"http://h\"\n", 2, 7, "url must start with mqtt://"},
      {"url port", "[mqtt]\nurl = \"mqtt://h:70000\"\n", 2, 7, "the port must be a number"},
      {"url no host", "[mqtt]\nurl = \"mqtt://:1883\"\n", 2, 7, "url: no host"},
      {"url path", "[mqtt]\nurl = \"mqtt://h:1883/x\"\n", 2, 7, "the port must be a number"},
      {"url wrong type", "[mqtt]\nurl = 1883\n", 2, 7, "url must be a string, not an integer"},
      {"prefix wildcard", std::string(kHead) + "prefix = \"plant/#\"\n", 3, 10, "wildcards"},
      {"prefix empty level", std::string(kHead) + "prefix = \"plant//a\"\n", 3, 10, "empty levels"},
      {"prefix trailing slash", std::string(kHead) + "prefix = \"plant/\"\n", 3, 10,
       "empty levels"},
      {"prefix empty", std::string(kHead) + "prefix = \"\"\n", 3, 10, "must not be empty"},
      {"prefix NUL", std::string(kHead) + "prefix = \"a\\u0000b\"\n", 3, 10, "NUL"},
      {"keepalive range", std::string(kHead) + "keepalive_s = 0\n", 3, 15,
       "keepalive_s must be from 5 to 65535, not 0"},
      {"password without user", std::string(kHead) + "password_file = \"/p\"\n", 3, 17,
       "password_file needs a username"},
      {"cert without key", "[mqtt]\nurl = \"mqtts://h\"\ncert_file = \"/c\"\n", 3, 13,
       "cert_file needs a key_file"},
      {"key without cert", "[mqtt]\nurl = \"mqtts://h\"\nkey_file = \"/k\"\n", 3, 12,
       "key_file needs a cert_file"},
      {"TLS file on a plain url", std::string(kHead) + "ca_file = \"/ca\"\n", 3, 11,
       "ca_file needs an mqtts:// url"},
      {"module not an array of tables", "module = 1\n" + std::string(kHead), 1, 10,
       "module must be [[module]] tables"},
      {"module without name", std::string(kHead) + "[[module]]\naddress = \"10.0.0.1\"\n", 3, 1,
       "[[module]] has no name"},
      {"module without address", std::string(kHead) + "[[module]]\nname = \"m\"\n", 3, 1,
       "[[module]] has no address"},
      {"name with a space",
       std::string(kHead) + "[[module]]\nname = \"press 1\"\naddress = \"10.0.0.1\"\n", 4, 8,
       "must be one topic level"},
      {"name with a slash",
       std::string(kHead) + "[[module]]\nname = \"a/b\"\naddress = \"10.0.0.1\"\n", 4, 8,
       "must be one topic level"},
      {"name gateway",
       std::string(kHead) + "[[module]]\nname = \"gateway\"\naddress = \"10.0.0.1\"\n", 4, 8,
       "taken by the gateway's own topics"},
      {"address out of range",
       std::string(kHead) + "[[module]]\nname = \"m\"\naddress = \"192.168.16.300\"\n", 5, 11,
       "not a dotted IPv4 address"},
      {"address leading zero",
       std::string(kHead) + "[[module]]\nname = \"m\"\naddress = \"192.168.016.1\"\n", 5, 11,
       "not a dotted IPv4 address"},
      {"address three parts",
       std::string(kHead) + "[[module]]\nname = \"m\"\naddress = \"10.0.1\"\n", 5, 11,
       "not a dotted IPv4 address"},
      {"address broadcast",
       std::string(kHead) + "[[module]]\nname = \"m\"\naddress = \"255.255.255.255\"\n", 5, 11,
       "not a module's (unicast) address"},
      {"duplicate name", Module("[[module]]\nname = \"m\"\naddress = \"10.0.0.2\"\n"), 7, 8,
       "module name 'm' is already used on line 4"},
      {"duplicate address", Module("[[module]]\nname = \"n\"\naddress = \"10.0.0.1\"\n"), 8, 11,
       "address 10.0.0.1 is already used on line 5"},
      {"period wrong type", Module("period_ms = \"100\"\n"), 6, 13,
       "period_ms must be an integer, not a string"},
      {"period too short", Module("period_ms = 5\n"), 6, 13, "period_ms must be from 10 to 60000"},
      {"period too long", Module("period_ms = 60001\n"), 6, 13,
       "period_ms must be from 10 to 60000"},
      {"bool wrong type", Module("digital_inputs = 1\n"), 6, 18,
       "digital_inputs must be true or false"},
      {"min above max", Module("min_interval_ms = 5000\nmax_interval_ms = 1000\n"), 6, 19,
       "min_interval_ms (5000) is more than max_interval_ms (1000)"},
      {"input max below module min",
       Module("min_interval_ms = 5000\n[module.analog.1]\nmax_interval_ms = 1000\n"), 8, 19,
       "analog input 1: min_interval_ms (5000) is more than max_interval_ms (1000)"},
      {"negative interval", Module("min_interval_ms = -1\n"), 6, 19, "from 0 to 86400000"},
      {"negative deadband", Module("deadband = -0.5\n"), 6, 12, "deadband must be a voltage of 0"},
      {"percent above 100", Module("deadband = \"150%\"\n"), 6, 12, "from 0% to 100%"},
      {"deadband text", Module("deadband = \"2 V\"\n"), 6, 12, "a voltage or a percentage"},
      {"deadband bool", Module("deadband = true\n"), 6, 12, "not a boolean"},
      {"analog input 16", Module("analog_inputs = [0, 16]\n"), 6, 21,
       "analog_inputs: 16 is not a channel"},
      {"analog input not a number", Module("analog_inputs = [\"3\"]\n"), 6, 18,
       "analog_inputs entries must be numbers from 0 to 15"},
      {"commandable word", Module("commandable_outputs = \"some\"\n"), 6, 23,
       "must be \"all\" or a list"},
      {"commandable output -1", Module("commandable_outputs = [-1]\n"), 6, 24,
       "commandable_outputs: -1 is not a channel"},
      {"analog override 16", Module("[module.analog.16]\ndeadband = 1\n"), 6, 16,
       "analog input '16' is not a channel"},
      {"analog override not a table", Module("analog = { 3 = 1 }\n"), 6, 16,
       "analog.3 must be a table"},
      {"name of input 16", Module("[module.names]\ndi = { 16 = \"x\" }\n"), 7, 8,
       "names.di '16' is not a channel"},
      {"name not a string", Module("[module.names]\ndo = { 1 = 2 }\n"), 7, 12,
       "names.do.1 must be a string"},
      // A NUL in a channel name is refused wherever the name is given.
      {"NUL in a names.di name", Module("[module.names]\ndi = { 2 = \"a\\u0000b\" }\n"), 7, 12,
       "names.di.2 must not contain NUL"},
      {"NUL in a names.do name", Module("[module.names]\ndo = { 15 = \"\\u0000\" }\n"), 7, 13,
       "names.do.15 must not contain NUL"},
      {"NUL in a names.ai name", Module("[module.names]\nai = { 0 = \"x\\u0000\" }\n"), 7, 12,
       "names.ai.0 must not contain NUL"},
      {"NUL in an analog name", Module("[module.analog.4]\nname = \"a\\u0000b\"\n"), 7, 8,
       "name must not contain NUL"},
      {"unknown [homeassistant] key", std::string(kHead) + "[homeassistant]\ndiscover = true\n", 4,
       1, "unknown key 'discover' in [homeassistant] (did you mean 'discovery'?)"},
      {"discovery not a bool", std::string(kHead) + "[homeassistant]\ndiscovery = \"yes\"\n", 4, 13,
       "discovery must be true or false"},
      {"discovery prefix wildcard", std::string(kHead) + "[homeassistant]\nprefix = \"ha/#\"\n", 4,
       10, "prefix must not contain the wildcards"},
      {"discovery prefix empty level", std::string(kHead) + "[homeassistant]\nprefix = \"ha/\"\n",
       4, 10, "prefix must not have empty levels"},
      {"homeassistant not a table", "homeassistant = true\n" + std::string(kHead), 1, 17,
       "homeassistant must be a table"},
      {"unknown [metrics] key", std::string(kHead) + "[metrics]\nport = 9108\n", 4, 1,
       "unknown key 'port' in [metrics]"},
      {"listen without port", std::string(kHead) + "[metrics]\nlisten = \"127.0.0.1\"\n", 4, 10,
       "listen must be host:port"},
      {"listen port out of range", std::string(kHead) + "[metrics]\nlisten = \"127.0.0.1:0\"\n", 4,
       10, "listen: the port must be a number from 1 to 65535, not '0'"},
      {"listen without host", std::string(kHead) + "[metrics]\nlisten = \":9108\"\n", 4, 10,
       "listen: no host"},
      {"listen bare IPv6", std::string(kHead) + "[metrics]\nlisten = \"::1:9108\"\n", 4, 10,
       "([...] around IPv6)"},
      {"listen not a string", std::string(kHead) + "[metrics]\nlisten = 9108\n", 4, 10,
       "listen must be a string, not an integer"},
      {"ai named twice",
       Module("[module.analog.3]\nname = \"p\"\n[module.names]\nai = { 3 = \"q\" }\n"), 9, 12,
       "ai 3 is already named in [module.analog.3]"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ConfigError> errors;
    EXPECT_FALSE(ParseConfig(c.text, "t.toml", &errors));
    // Stops here if nothing was reported, as errors[0] is read next. Errors after the first are
    // not checked.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].line, c.line) << Describe(errors);
    EXPECT_EQ(errors[0].column, c.column) << Describe(errors);
    EXPECT_THAT(errors[0].message, HasSubstr(c.message)) << Describe(errors);
  }
}

// One bad value must not end the parsing: the two module errors and the unknown [mqtt] key all
// come back from one call, ordered by line.
TEST(GatewayConfig, EveryErrorIsReportedInFileOrder) {
  std::vector<ConfigError> errors;
  // The module's error comes first in the file but is found after [mqtt]'s.
  auto config = ParseConfig(R"([[module]]
name = "m"
address = "10.0.0.1"
period_ms = 1
analog_inputs = [99]
[mqtt]
url = "mqtt://h"
prefx = "p"
)",
                            "t.toml", &errors);
  EXPECT_FALSE(config);
  ASSERT_EQ(errors.size(), 3u) << Describe(errors);
  // The file name is the one given to FormatError, here gw.toml, and not the t.toml given to
  // ParseConfig. A placed error reads name:line:column: message.
  EXPECT_EQ(FormatError("gw.toml", errors[0]),
            "gw.toml:4:13: period_ms must be from 10 to 60000, not 1");
  EXPECT_EQ(errors[1].line, 5);
  EXPECT_EQ(errors[2].line, 8);
}

TEST(GatewayConfig, LoadConfigReadsTheFileAndNamesItInErrors) {
  std::vector<ConfigError> errors;
  EXPECT_FALSE(LoadConfig("/nonexistent/gateway.toml", &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].line, 0);
  EXPECT_THAT(FormatError("/nonexistent/gateway.toml", errors[0]),
              HasSubstr("/nonexistent/gateway.toml: cannot be read: No such file"));

  std::string path = ::testing::TempDir() + "gateway_config_test.toml";
  {
    // The inner block closes the stream, which writes out its buffer; without it LoadConfig could
    // find the file still empty.
    std::ofstream file(path);
    file << kMinimal;
  }
  // The vector still holds the read error from the first call when it is passed in again, so
  // success is judged by the returned config and not by an empty list.
  auto config = LoadConfig(path, &errors);
  // Removed before the assertion, which leaves the test on failure and would leave the file
  // behind.
  std::remove(path.c_str());
  ASSERT_TRUE(config) << Describe(errors);
  EXPECT_EQ(config->modules.at(0).name, "press1");
}

}  // namespace
}  // namespace brivex_gateway
