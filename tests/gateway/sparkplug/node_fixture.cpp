/*
 * Records what a SparkplugNode asks its owner to do, so a test can inspect it in order.
 * NodeFixture's hooks decode each published payload into `sent`, keep commands with their
 * completion callback, count reconnect requests and fix the clock. Connect has to run before
 * births can appear; Take then hands out what is new since the last Take, while `sent` keeps the
 * whole history.
 */
#include "node_fixture.h"

#include <random>

namespace brivex_gateway::sparkplug::test {

std::string Sent::type() const {
  // spBv1.0/<group>/<type>/<node>[/<device>]
  const size_t a = topic.find('/', topic.find('/') + 1) + 1;
  // For "spBv1.0/cell/NBIRTH/gw1" `a` is 13, just past the second slash, and the cut ends before
  // the third.
  return topic.substr(a, topic.find('/', a) - a);
}

std::string Sent::device() const {
  size_t at = 0;
  for (int level = 0; level < 4; ++level) {
    // A device name follows the fourth slash; a node topic has three, so the last round finds none
    // and returns empty.
    at = topic.find('/', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return topic.substr(at);
}

ScratchDir::ScratchDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("brivex-sparkplug-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

SparkplugConfig TestConfig(bool aliases, std::string primary_host) {
  return {"cell", "gw1", std::move(primary_host), aliases, ""};
}

DeviceSetup Module(const std::string& name, uint16_t commandable) {
  DeviceSetup setup;
  setup.name = name;
  setup.commandable = commandable;
  return setup;
}

NodeFixture::NodeFixture(SparkplugConfig config, std::string bdseq_path) {
  SparkplugNode::Hooks hooks;
  hooks.publish = [this](const std::string& topic, const std::string& bytes, int qos, bool retain) {
    Sent s{topic, {}, qos, retain};
    // The mark lands at the end of the topic, so an exact topic or device comparison fails
    // visibly.
    if (!s.payload.ParseFromString(bytes)) s.topic += " (undecodable)";
    sent.push_back(std::move(s));
  };
  hooks.command = [this](const std::string& device, int index, bool value,
                         SparkplugNode::Done done) {
    commands.push_back({device, index, value, std::move(done)});
  };
  hooks.reconnect = [this] { ++reconnects; };
  hooks.now_ms = [] { return uint64_t{1'700'000'000'000}; };
  node = std::make_unique<SparkplugNode>(std::move(config), "1.2.3", std::move(bdseq_path),
                                         std::move(hooks));
}

void NodeFixture::Connect() {
  // The will must be taken first: it carries the bdSeq that the following NBIRTH repeats.
  will = node->NextWill();
  node->OnConnected();
}

std::vector<Sent> NodeFixture::Take() {
  std::vector<Sent> recent(sent.begin() + static_cast<long>(taken_), sent.end());
  taken_ = sent.size();
  return recent;
}

void NodeFixture::Command(const std::string& device, const pb::Payload& payload) {
  const std::string topic =
      device.empty() ? "spBv1.0/cell/NCMD/gw1" : "spBv1.0/cell/DCMD/gw1/" + device;
  node->OnMessage(topic, payload.SerializeAsString());
}

pb::Payload BoolCommand(const std::string& name, bool value, std::optional<uint64_t> alias) {
  pb::Payload payload;
  payload.set_timestamp(1);
  pb::Payload::Metric* metric = payload.add_metrics();
  // An empty name leaves the field unset, as in a command by alias alone.
  if (!name.empty()) metric->set_name(name);
  if (alias) metric->set_alias(*alias);
  metric->set_datatype(11);
  metric->set_boolean_value(value);
  return payload;
}

const pb::Payload::Metric* FindMetric(const pb::Payload& payload, const std::string& name) {
  // The result points into `payload` and is valid only while that payload lives unchanged.
  for (const auto& metric : payload.metrics())
    if (metric.name() == name) return &metric;
  return nullptr;
}

}  // namespace brivex_gateway::sparkplug::test
