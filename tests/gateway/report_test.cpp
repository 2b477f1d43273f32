// What the gateway says about itself, built without a broker: discovery payloads' derived
// values, the stats report and the metrics text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discovery.h"
#include "log.h"
#include "metrics.h"
#include "stats.h"

namespace brivex_gateway {
namespace {

// The expiry is three times max_interval_ms, rounded up to whole seconds: 10001 ms gives 30003 ms,
// so 31 s and not 30. Anything up to 10000 ms ends at the 30 s floor. The largest case, a day in
// milliseconds, triples to 259200000, which still fits a 32-bit int.
TEST(GatewayReport, ExpireAfterIsThreeMaxIntervalsButAtLeastThirtySeconds) {
  const struct {
    int max_interval_ms;
    int seconds;
  } cases[] = {{1, 30}, {10000, 30}, {10001, 31}, {20000, 60}, {60000, 180}, {86'400'000, 259200}};
  for (const auto& c : cases) {
    AnalogRule rule;
    rule.max_interval_ms = c.max_interval_ms;
    EXPECT_EQ(ExpireAfterSeconds(rule), c.seconds) << c.max_interval_ms;
  }
}

// A character outside the safe set becomes '-' and its two hex digits ('/' is -2f, '.' is -2e, a
// space is -20), and '-' itself is doubled so that it can't be read as the start of an escape. The
// ids with escapes here also start with '_', while the plain "p" and "m" in the next test give
// just "p_m".
TEST(GatewayReport, NodeIdIsOneLevelOfSafeCharacters) {
  EXPECT_EQ(DiscoveryNodeId("site/cell-2", "press_1"), "_site-2fcell--2_press_1");
  EXPECT_EQ(DiscoveryNodeId("a.b c", "m"), "_a-2eb-20c_m");
}

TEST(GatewayReport, ChannelsFollowTheModuleConfiguration) {
  ModuleConfig module;
  module.name = "m";
  // With the inputs off, the outputs come first in the list, which the indexes below rely on. Bits
  // 0 and 1 of commandable_outputs make do_0 and do_1 switches, and do_2 to do_15 stay binary
  // sensors. Bits 0 and 15 of analog_inputs give ai_0 and ai_15, hence 16 + 2 messages.
  module.digital_inputs = false;
  module.commandable_outputs = 0x0003;
  module.analog_inputs = 0x8001;
  module.do_names[1] = "lamp";
  const std::vector<DiscoveryMessage> messages =
      DiscoveryMessages(HomeAssistantConfig{true, "ha"}, "p", module, ModuleIdentity{});
  ASSERT_EQ(messages.size(), 16u + 2u);
  EXPECT_EQ(messages[0].topic, "ha/switch/p_m/do_0/config");
  EXPECT_EQ(messages[2].topic, "ha/binary_sensor/p_m/do_2/config");
  EXPECT_EQ(messages[16].topic, "ha/sensor/p_m/ai_0/config");
  EXPECT_EQ(messages[17].topic, "ha/sensor/p_m/ai_15/config");
  // A name set in do_names is used as it is; an output without one falls back to "DO" and its
  // number.
  EXPECT_EQ(nlohmann::json::parse(messages[1].payload)["name"], "lamp");
  EXPECT_EQ(nlohmann::json::parse(messages[2].payload)["name"], "DO 2");

  // commandable_outputs still has two bits set here, yet nothing is expected for them.
  module.digital_outputs = false;
  module.analog_inputs = 0;
  EXPECT_TRUE(DiscoveryMessages(HomeAssistantConfig{}, "p", module, ModuleIdentity{}).empty());
}

TEST(GatewayReport, LabelValuesAreEscaped) {
  const struct {
    const char* raw;
    const char* escaped;
  } cases[] = {{"cell", "cell"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}};
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.raw), c.escaped);

  GatewaySnapshot snapshot;
  ModuleStats stats;
  stats.status = "online";
  snapshot.modules.emplace_back("we\"ird", stats);
  // The trailing newline in the searched text pins the value to exactly 1, and the label must
  // carry the escaped quote.
  EXPECT_NE(MetricsText(snapshot).find("brivex_module_online{module=\"we\\\"ird\"} 1\n"),
            std::string::npos)
      << MetricsText(snapshot);
}

TEST(GatewayReport, StatsSumTheModulesAndRateThePublishing) {
  GatewaySnapshot snapshot;
  ModuleStats a, b;
  a.status = "online";
  a.cycles = 10;
  // Errors come from this counter and not from the status: module b below has the status "error"
  // but adds nothing, so the sum stays 1.
  a.errors = 1;
  b.status = "error";
  b.cycles = 5;
  b.timeouts = 2;
  b.reconnects = 3;
  snapshot.modules = {{"a", a}, {"b", b}};
  snapshot.link.published = 100;
  snapshot.link.queued = 4;
  snapshot.link.waiting = 7;
  snapshot.link.dropped = 9;

  StatsReporter reporter(std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The first tick gives no report and only sets the baseline of 100 published messages for the
  // rate.
  EXPECT_FALSE(reporter.Tick(start, snapshot));
  snapshot.link.published = 150;
  // A tick before the interval is over must leave the baseline alone. If it moved to 150 here, the
  // report a second later would show a rate of 0 instead of (150 - 100) / 10 s = 5.
  EXPECT_FALSE(reporter.Tick(start + std::chrono::seconds(9), snapshot));
  const std::optional<std::string> report =
      reporter.Tick(start + std::chrono::seconds(10), snapshot);
  ASSERT_TRUE(report);
  const nlohmann::json json = nlohmann::json::parse(*report);
  EXPECT_EQ(json["modules_configured"], 2);
  EXPECT_EQ(json["modules_online"], 1);
  EXPECT_EQ(json["polling_cycles"], 15);
  EXPECT_EQ(json["timeouts"], 2);
  EXPECT_EQ(json["errors"], 1);
  EXPECT_EQ(json["reconnects"], 3);
  // The total since the start, not the 50 messages of this interval.
  EXPECT_EQ(json["mqtt_published"], 150);
  EXPECT_DOUBLE_EQ(json["mqtt_published_per_s"].get<double>(), 5.0);
  EXPECT_EQ(json["mqtt_queue"], 4);
  EXPECT_EQ(json["mqtt_waiting"], 7);
  EXPECT_EQ(json["mqtt_dropped"], 9);
  const std::string text = MetricsText(snapshot);
  // The newlines on both sides make this match a whole sample line, so neither a comment line
  // naming the metric nor a longer number such as 70 can satisfy it.
  EXPECT_NE(text.find("\nbrivex_gateway_mqtt_waiting_messages 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbrivex_gateway_mqtt_messages_dropped_total 9\n"), std::string::npos)
      << text;
}

// Lines a broker client can cause at will: five one by one, then a summary with the count
// at most once a minute (at the next line or tick past the minute, or at once on the stop),
// and one by one again after a quiet minute.
TEST(GatewayReport, RepeatedLinesAreSummarisedAtMostOnceAMinute) {
  enum Kind { Line, Tick, Stop };
  const struct {
    // Seconds after the start. The steps share one RepeatedLines, so each depends on those before
    // it and their order matters.
    int at_s;
    Kind kind;
    const char* line;      // for Line
    const char* expected;  // what is logged; null: nothing
  } steps[] = {
      {0, Line, "bad 1", "bad 1"},
      {0, Line, "bad 2", "bad 2"},
      {1, Line, "bad 3", "bad 3"},
      {1, Line, "bad 4", "bad 4"},
      {2, Line, "bad 5", "bad 5"},
      {2, Line, "bad 6", nullptr},
      {30, Line, "bad 7", nullptr},
      {30, Tick, nullptr, nullptr},
      {61, Tick, nullptr, nullptr},  // a minute after the fifth line only at 62 s
      {62, Tick, nullptr, "what: 2 more since the last entry, the last: bad 7"},
      {63, Tick, nullptr, nullptr},  // nothing left out since
      {70, Line, "bad 8", nullptr},  // not quiet for a minute: still counted
      {100, Line, "bad 9", nullptr},
      {122, Line, "bad 10", "what: 3 more since the last entry, the last: bad 10"},
      {123, Line, "bad 11", nullptr},
      {124, Stop, nullptr, "what: 1 more since the last entry, the last: bad 11"},
      {125, Stop, nullptr, nullptr},
      {185, Line, "bad 12", "bad 12"},  // a quiet minute: one by one again
  };
  // The name given here opens the summaries only; lines logged one by one come out unchanged.
  RepeatedLines lines("what");
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.at_s) + " s");
    const auto now = start + std::chrono::seconds(step.at_s);
    // Tick and Stop are the same call, differing in the flag that makes a pending summary come out
    // at once. A line that triggers the summary is counted in it: bad 8, 9 and 10 make the 3 at
    // 122 s.
    const std::optional<std::string> logged =
        step.kind == Line ? lines.Next(step.line, now) : lines.Tick(now, step.kind == Stop);
    // The value is dereferenced only when the expectation fails, which is when there is one.
    if (step.expected == nullptr)
      EXPECT_FALSE(logged) << *logged;
    else
      EXPECT_EQ(logged, step.expected);
  }
}

}  // namespace
}  // namespace brivex_gateway
