// The Sparkplug B edge node (sparkplug/sparkplug_node.h) as a front: the node is fed from
// the cells' events, its output commands go through CellAccess::Submit like every other
// front's, and it speaks on a broker session of its own (the node's NDEATH is that
// session's will, and one connection has only one). The session has the [mqtt] settings
// and the client id "<client_id>-sparkplug".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "front.h"
#include "log.h"
#include "mqtt_link.h"
#include "sparkplug_node.h"

namespace brivex_gateway {

class SparkplugFront : public Front {
 public:
  // `bdseq_path`: the file the node keeps its last bdSeq in (BdSeqPath).
  SparkplugFront(const MqttConfig& mqtt, const std::string& password,
                 const SparkplugConfig& sparkplug, std::string version, std::string bdseq_path);

  std::string Name() const override { return "sparkplug"; }
  bool Start(CellAccess& cells, FrontId id, std::string* error) override;
  void OnEvent(const CellEvent& event) override;
  void OnResync() override;
  void Stop(std::chrono::milliseconds timeout) override;

 private:
  // On the node's link thread (a DCMD): the one command path, answered by CommandDone.
  void Command(const std::string& device, int index, bool value,
               sparkplug::SparkplugNode::Done done);
  void CellsChanged(const CellsChange& change);
  void Status(const CellEvent& event);
  void ValuesChanged(const CellEvent& event);
  // The node's devices: every configured module, in name order.
  void SetDevices();

  MqttLink link_;
  sparkplug::SparkplugNode node_;
  CellAccess* cells_ = nullptr;
  FrontId id_ = -1;

  // The delivery thread's own.
  std::map<std::string, std::shared_ptr<const ModuleConfig>> configs_;
  std::map<std::string, uint16_t> outputs_;  // as last reported, for a command's read-back

  RepeatedLines not_carried_out_{"Sparkplug commands not carried out"};
  std::mutex tickets_mutex_;
  CommandTicket next_ticket_ = 1;
  struct Pending {
    int index = 0;
    sparkplug::SparkplugNode::Done done;
  };
  std::map<CommandTicket, Pending> tickets_;
};

}  // namespace brivex_gateway
