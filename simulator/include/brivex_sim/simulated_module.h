// A simulated Brivex module: main port (TCP 8010), RS-232 bridge (TCP 8000) and the
// connectionless services (UDP 7010), bound to one IP address. Tests run it in-process;
// the brivex-sim program runs one or more of them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brivex::sim {

inline constexpr uint16_t kMainPort = 8010;
inline constexpr uint16_t kRs232Port = 8000;
inline constexpr uint16_t kUdpPort = 7010;

struct Identity {
  int type = 8;
  int model = 0;
  std::array<uint8_t, 4> version{0, 2, 0, 5};
  std::array<uint8_t, 16> name{'B', 'R', 'I', 'V', 'E', 'X', '-', 'S', 'I', 'M'};
  std::array<uint8_t, 6> mac{0x00, 0x50, 0xC2, 0x12, 0x34, 0x56};
};

// Misbehaviours on demand. All off by default; settable at any time.
struct Faults {
  int reply_delay_ms = 0;           // delay every main-port answer
  bool no_reply = false;            // main port: read but never answer
  bool corrupt_checksum = false;    // main port: every answer frame carries a wrong checksum
  int split_chunk = 0;              // >0: answers leave in pieces of this many bytes
  int split_gap_ms = 20;            // pause between two pieces, so they arrive apart
  bool merge_replies = false;       // hold answers and send two consecutive ones in one send
  int merge_window_ms = 500;        // a held answer leaves alone after this long
  bool unknown_register = false;    // read answers carry an item with address 9
  bool oversized_frame = false;     // read answers exceed 712 payload bytes
  bool close_mid_exchange = false;  // close the connection after a request, no answer
  int flood_bytes = 0;              // main port: each answer is followed by this many zeros
  int flood_frames = 0;             // main port: each answer is followed by this many unasked read
                                    // answers (INPUTS), every other one with a wrong checksum
  bool foreign_type = false;        // TYPE reads 8,1 (UDP and TCP)
  bool udp_no_reply = false;        // UDP requests are read and dropped
  bool udp_bad_checksum = false;    // UDP answers carry a wrong checksum
  bool udp_duplicate = false;       // every UDP answer is sent twice
  int udp_loss_percent = 0;         // this share (0 to 100) of UDP answers is dropped at random
  int udp_reply_delay_ms = 0;       // every UDP answer leaves this long after its request came;
                                    // requests that come meanwhile are read and answered in turn
  int rs232_echo_batch = 0;         // >0: the bridge holds its echo until this many bytes
                                    // have come, then writes them back in one send
};

struct Options {
  std::string address = "127.0.0.1";
  Identity identity;
  std::string state_file;  // saved parameters; empty: kept in memory only
  bool rs232_pty = false;  // bridge port <-> pseudo-terminal instead of echo
  std::string subnet_mask = "255.255.255.0";
  // Also receive datagrams sent to 255.255.255.255:7010 (for network-namespace labs only:
  // on a real interface it would answer the real network's broadcasts).
  bool udp_broadcast = false;
  // After an IP change, how long to keep trying to bind the new address before going
  // back to the old one (the lab may add the address to the interface a little later).
  int rebind_timeout_ms = 10000;
  // INPUTS reads as the outputs last written instead of its walking pattern, so that a
  // command to an output comes back as an input change (demos, benchmarks of a round
  // trip). SetInputs still takes precedence.
  bool outputs_to_inputs = false;
  // Called on the module's own thread each time an IP change has been applied.
  std::function<void(const std::string& new_address)> on_address_change;
};

// What the module has seen, for tests.
struct Counters {
  std::map<uint16_t, int> frames_by_code;  // main-port frames received, per function code
  int bad_checksum_frames = 0;             // main-port frames dropped for their checksum
  int main_answers_sent = 0;               // main-port answer sends (one per request buffer)
  int main_clients_accepted = 0;
  int rs232_clients_accepted = 0;
  int open_connections = 0;  // TCP connections open now, both ports
  int power_ups = 0;         // Start counts one, each RESETCPU one more
  int udp_requests = 0;      // datagrams received on UDP 7010
  int udp_answers = 0;
  int udp_answers_lost = 0;  // dropped by udp_loss_percent
  int ip_changes = 0;        // IP changes applied (new address bound)
  int Frames(uint16_t code) const {
    auto it = frames_by_code.find(code);
    return it == frames_by_code.end() ? 0 : it->second;
  }
};

class ModuleGroup;

class SimulatedModule {
 public:
  explicit SimulatedModule(Options options);
  ~SimulatedModule();  // stops
  SimulatedModule(const SimulatedModule&) = delete;
  SimulatedModule& operator=(const SimulatedModule&) = delete;

  // Binds TCP 8010, TCP 8000 and UDP 7010 on options.address; returns once it accepts.
  // A module starts once: after Stop, make a new one.
  // Started this way, the module runs its own thread; ModuleGroup::Start starts it on a
  // group's thread instead. Stop on a grouped module stops the whole group.
  bool Start(std::string* error);
  void Stop();

  void SetFaults(const Faults& f);
  Faults GetFaults() const;
  void SetInputs(uint16_t bits);            // freezes the inputs at this value
  void SetAnalogInput(int k, float volts);  // freezes analog input k
  void UnfreezeInputs();                    // inputs and analog inputs move again
  // Pins the wire bytes of any register until cleared (empty vector clears).
  void OverrideRegister(int address, std::vector<uint8_t> bytes);

  std::vector<uint8_t> RegisterBytes(int address) const;  // current wire bytes
  std::string Address() const;                            // the address bound now
  std::string Rs232PtyPath() const;                       // when rs232_pty
  Counters GetCounters() const;
  // Waits until `done` holds for the counters, at most `timeout`. True when it held.
  bool WaitFor(const std::function<bool(const Counters&)>& done,
               std::chrono::milliseconds timeout) const;

 private:
  friend class ModuleGroup;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves several modules from one thread, for a process that runs many of them: a module on
// its own thread costs a thread wake-up per request. Start the modules through the group,
// then Run it. Stopping or destroying the group or any of its modules stops them all; do it
// from one thread at a time.
class ModuleGroup {
 public:
  ModuleGroup();
  ~ModuleGroup();  // stops
  ModuleGroup(const ModuleGroup&) = delete;
  ModuleGroup& operator=(const ModuleGroup&) = delete;

  // Starts `module` like SimulatedModule::Start, but without a thread of its own: it is
  // served once the group runs. Only before Run.
  bool Start(SimulatedModule& module, std::string* error);
  // Starts the thread that serves the modules started so far.
  bool Run(std::string* error);
  // Ends the thread, then stops every module of the group.
  void Stop();

 private:
  friend class SimulatedModule;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivex::sim
