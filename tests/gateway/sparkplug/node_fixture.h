// A Sparkplug node under test: a fake publisher that decodes what the node sends, the
// commands it hands on kept for the test to complete, and its bdSeq file in a private
// directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sparkplug/sparkplug_b.pb.h"
#include "sparkplug_node.h"

namespace brivex_gateway::sparkplug::test {

namespace pb = ::brivex::sparkplug::pb;

struct Sent {
  std::string topic;
  pb::Payload payload;
  int qos = 0;
  bool retain = false;
  std::string type() const;    // NBIRTH, DDATA, ...
  std::string device() const;  // empty for the node's own
};

struct PendingCommand {
  std::string device;
  int index = 0;
  bool value = false;
  SparkplugNode::Done done;
};

// A directory of its own, removed with what is in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

SparkplugConfig TestConfig(bool aliases = false, std::string primary_host = "");
DeviceSetup Module(const std::string& name, uint16_t commandable = 0xFFFF);

class NodeFixture {
 public:
  // The node keeps its bdSeq in `bdseq_path`.
  NodeFixture(SparkplugConfig config, std::string bdseq_path);
  // NextWill, then OnConnected, as the owner of the session does.
  void Connect();
  // Everything sent since the last call.
  std::vector<Sent> Take();
  // An NCMD or DCMD as a host would send it.
  void Command(const std::string& device, const pb::Payload& payload);

  Will will;
  std::vector<Sent> sent;
  std::vector<PendingCommand> commands;
  int reconnects = 0;
  std::unique_ptr<SparkplugNode> node;

 private:
  size_t taken_ = 0;
};

// An NCMD/DCMD payload with one Boolean metric, by name (alias empty) or by alias.
pb::Payload BoolCommand(const std::string& name, bool value, std::optional<uint64_t> alias = {});
// The metric of `payload` named `name`, or null.
const pb::Payload::Metric* FindMetric(const pb::Payload& payload, const std::string& name);

}  // namespace brivex_gateway::sparkplug::test
