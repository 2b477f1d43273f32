// Writes what a Sparkplug node sends in one short session, one file per message in send
// order (NN-TYPE[-DEVICE].bin, the will as will.bin), for a decoder that shares no code
// with ours (decode_check.py).
#include <cstdio>
#include <fstream>
#include <string>

#include "sparkplug_node.h"

using namespace brivex_gateway::sparkplug;

// Drives the node through births, data, a device going offline and a clean stop, with a fixed
// clock so that timestamps are the same in each run. DIRECTORY must exist, as nothing here creates
// it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int count = 0;
  SparkplugNode::Hooks hooks;
  hooks.publish = [&](const std::string& topic, const std::string& bytes, int, bool) {
    // spBv1.0/group/TYPE/node[/device]
    std::string rest = topic.substr(topic.find('/', 8) + 1);
    // For "spBv1.0/cell/DBIRTH/gw1/press" `rest` is "DBIRTH/gw1/press", which gives the name
    // DBIRTH-press; a node message has no second slash in `rest` and keeps the bare type.
    std::string type = rest.substr(0, rest.find('/'));
    const size_t device_at = rest.find('/', type.size() + 1);
    if (device_at != std::string::npos) type += "-" + rest.substr(device_at + 1);
    char index[8];
    // The counter keeps send order in the names: 00-NBIRTH.bin, then 01-DBIRTH-press.bin.
    std::snprintf(index, sizeof index, "%02d", count++);
    std::ofstream(dir + "/" + index + "-" + type + ".bin", std::ios::binary) << bytes;
  };
  hooks.command = [](const std::string&, int, bool, SparkplugNode::Done done) { done(true, true); };
  hooks.now_ms = [] { return uint64_t{1'700'000'000'123}; };
  SparkplugNode node({"cell", "gw1", "", true, ""}, "9.8.7", dir + "/bdseq", std::move(hooks));

  DeviceSetup press;
  press.name = "press";
  press.commandable = 0xFFFF;
  press.di_names[0] = "door";
  node.SetDevices({press});
  node.IdentityKnown("press", {"BX-16", "2.4", "00:11:22:33:44:55"});
  Values values;
  values.inputs = 0x0001;
  values.outputs = 0x8000;
  values.volts[3] = 2.5f;
  node.DeviceOnline("press", values, "online");

  // Fetched before OnConnected, because the birth repeats the bdSeq of this will.
  const Will will = node.NextWill();
  std::ofstream(dir + "/will.bin", std::ios::binary) << will.payload;
  node.OnConnected();
  // Both values differ from those in the birth; unchanged ones would produce no DDATA.
  node.ValuesChanged("press", {{Channel::kAnalog, 3, false, 7.25f}, {Channel::kInput, 1, true, 0}});
  node.DeviceOffline("press", "cable");
  node.Stop();
  return 0;
}
