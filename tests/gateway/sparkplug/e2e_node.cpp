// The Sparkplug node on a broker session of its own (MqttLink), with one simulated
// device, for e2e_host.py. Lines on stdin drive it: "data" changes AI/0, "quit" (or the
// end of stdin) stops it cleanly.
//
// usage: sparkplug_e2e_node PORT STATE_DIRECTORY
#include <cstdio>
#include <iostream>
#include <string>

#include "mqtt_link.h"
#include "sparkplug_node.h"

using namespace brivex_gateway;
using namespace brivex_gateway::sparkplug;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT STATE_DIRECTORY\n", argv[0]);
    return 2;
  }
  MqttConfig mqtt;
  mqtt.port = std::stoi(argv[1]);
  mqtt.url = "mqtt://127.0.0.1:" + std::string(argv[1]);
  mqtt.client_id = "e2e-gw-sparkplug";
  // The link exists before the node (it is the node's publisher) and is started after it.
  MqttLink link(mqtt, "", "unused", "unused");
  SparkplugNode::Hooks hooks;
  hooks.publish = [&link](const std::string& topic, const std::string& payload, int qos,
                          bool retain) { link.Publish(topic, payload, retain, qos); };
  hooks.command = [](const std::string&, int, bool value, SparkplugNode::Done done) {
    done(true, value);
  };
  hooks.reconnect = [&link] { link.Reconnect(); };
  SparkplugNode node({"cell", "e2e-gw", "host1", false, ""}, "0.0.0-e2e",
                     std::string(argv[2]) + "/sparkplug-bdseq", std::move(hooks));
  DeviceSetup press;
  press.name = "press";
  press.commandable = 0x00F0;
  node.SetDevices({press});
  node.IdentityKnown("press", {"BX-16", "2.4", "00:11:22:33:44:55"});
  node.DeviceOnline("press", {}, "online");

  auto handler = [&node](const std::string& topic, const std::string& payload) {
    node.OnMessage(topic, payload);
  };
  for (const SparkplugNode::Subscription& s : node.Subscriptions())
    link.AddSubscription(s.filter, handler, s.retained);
  link.SetWillSource([&node] {
    const Will will = node.NextWill();
    return MqttLink::Will{will.topic, will.payload, false};
  });
  link.SetOnConnected([&node] { node.OnConnected(); });
  std::string error;
  if (!link.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::fprintf(stdout, "started\n");
  std::fflush(stdout);
  float volts = 0;
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    if (line == "data") node.ValuesChanged("press", {{Channel::kAnalog, 0, false, volts += 1}});
  }
  node.Stop();
  link.Finish({}, std::chrono::milliseconds(5000));
  return 0;
}
