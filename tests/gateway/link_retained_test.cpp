// The broker link's own bookkeeping, on a link of the test's own against a real broker:
// only the latest value of a retained topic leaves, in the order of the latest changes;
// every acknowledgement is counted off; a new connection sends every kept value again in
// that order, and nothing that was not retained.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "mqtt_link.h"

namespace brivex::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The messages on the value topics t/<x>, in the order they came.
Pairs Values(const std::vector<Message>& messages) {
  Pairs values;
  for (const Message& message : messages)
    if (message.topic.starts_with("t/v/")) values.emplace_back(message.topic, message.payload);
  return values;
}

// Waits (bounded) until `done` holds for the link's stats.
template <typename Done>
bool WaitStats(const brivex_gateway::MqttLink& link, Done done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done(link.Stats())) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

TEST(GatewayLinkRetained, LatestInChangeOrderAndAgainOnEachConnection) {
  TempDir dir;
  const int port = FreeLoopbackPort();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  Client client(port);  // first: it sets the MQTT library up
  ASSERT_TRUE(client.Subscribe("t/#"));
  brivex_gateway::MqttConfig mqtt;
  mqtt.port = port;
  mqtt.client_id = "link-test";
  brivex_gateway::MqttLink link(mqtt, "", "t/will", "gone");

  // Before the broker is there: what waits, what is replaced.
  struct Step {
    const char* topic;
    const char* payload;
  };
  const std::vector<Step> before = {
      {"t/v/a", "1"}, {"t/v/b", "1"}, {"t/v/a", "2"}, {"t/v/c", "1"}, {"t/v/b", "2"}, {"t/v/d", ""},
  };
  for (const Step& step : before) link.Publish(step.topic, step.payload, true);
  link.Publish("t/plain", "never", false);  // not retained, no broker: dropped
  brivex_gateway::LinkStats stats = link.Stats();
  EXPECT_FALSE(stats.connected);
  EXPECT_EQ(stats.waiting, 4u);  // a, c, b, d
  EXPECT_EQ(stats.dropped, 3u);  // a=1, b=1, the plain one
  EXPECT_EQ(stats.queued, 0u);

  std::string error;
  ASSERT_TRUE(link.Start(&error)) << error;
  const Pairs first = {{"t/v/a", "2"}, {"t/v/c", "1"}, {"t/v/b", "2"}, {"t/v/d", ""}};
  ASSERT_TRUE(client.WaitPayload("t/v/d", "")) << client.Dump();
  EXPECT_EQ(Values(client.All()), first) << client.Dump();
  // Every one acknowledged and counted off.
  EXPECT_TRUE(WaitStats(link, [](const brivex_gateway::LinkStats& s) {
    return s.connected && s.queued == 0 && s.waiting == 0;
  })) << link.Stats().queued;
  EXPECT_EQ(link.Stats().published, 4u);

  // Live: a new value of an old topic moves it last; a plain message goes once.
  link.Publish("t/v/a", "3", true);
  link.Publish("t/plain", "once", false);
  ASSERT_TRUE(client.WaitPayload("t/plain", "once")) << client.Dump();
  ASSERT_TRUE(client.WaitPayload("t/v/a", "3")) << client.Dump();
  ASSERT_TRUE(WaitStats(link, [](const brivex_gateway::LinkStats& s) { return s.queued == 0; }));

  client.Clear();
  link.Reconnect();
  ASSERT_TRUE(WaitStats(link, [](const brivex_gateway::LinkStats& s) {
    return s.reconnects == 1 && s.connected && s.queued == 0 && s.waiting == 0;
  }));
  ASSERT_TRUE(client.WaitPayload("t/v/a", "3")) << client.Dump();
  const Pairs again = {{"t/v/c", "1"}, {"t/v/b", "2"}, {"t/v/d", ""}, {"t/v/a", "3"}};
  EXPECT_EQ(Values(client.All()), again) << client.Dump();
  EXPECT_TRUE(client.Received("t/plain").empty()) << client.Dump();

  // The last values replace whatever of theirs still waits, and are acknowledged.
  client.Clear();
  link.Finish({{"t/v/b", "3"}, {"t/v/e", "1"}}, milliseconds(5000));
  stats = link.Stats();
  EXPECT_EQ(stats.queued, 0u);
  EXPECT_EQ(stats.waiting, 0u);
  ASSERT_TRUE(client.WaitPayload("t/v/e", "1")) << client.Dump();
  EXPECT_EQ(Values(client.All()), (Pairs{{"t/v/b", "3"}, {"t/v/e", "1"}})) << client.Dump();
  EXPECT_TRUE(client.Received("t/will").empty()) << client.Dump();
}

}  // namespace
}  // namespace brivex::test
