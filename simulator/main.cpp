// brivex-sim: runs one or more simulated Brivex modules until SIGINT or SIGTERM.
#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brivex_sim/simulated_module.h"

namespace {

// Turns the command line into one shared set of options and faults, then starts a simulated module
// per address and waits for a stop signal. Parsing fills a base Options object, and each module
// gets a copy with its own address, MAC and state file. A module runs on its own thread, or joins
// one of several groups that each serve their members from one thread. Every check that ends in
// Fail comes before the first module exists, signals are blocked before the first thread starts,
// and a group runs only after all its members have joined.
constexpr const char* kHelp = R"(Usage: brivex-sim [options]

Runs simulated Brivex modules. Each one listens on TCP 8010 (main port), TCP 8000
(RS-232 bridge) and UDP 7010 of its own address, prints "ready <address>" when it
accepts connections, and runs until SIGINT or SIGTERM.

Modules
  --address A          bind a module to IPv4 address A (repeatable; default 127.0.0.1)
  --count N            run N modules on consecutive addresses from the last --address;
                       the MAC, taken as one 48-bit number, is increased by one per module
  --mask M             subnet mask reported in SUBNETMASK (default 255.255.255.0)
  --broadcast          also answer datagrams sent to 255.255.255.255:7010 (only inside a
                       network namespace: on a real interface it answers the real network)
  --rebind-timeout MS  after an IP change, keep trying to bind the new address this long
                       before going back to the old one (default 10000)
  --threads K          serve the modules from K threads, 1 to 1024, given out in turn
                       (default: one thread per module); fewer threads cost less CPU per
                       request when many modules are polled

Identity
  --type N             type code of register TYPE, 0 to 65535 (default 8)
  --model N            model of register TYPE, 0 to 65535 (default 0; 2 for the Brivex 2)
  --version B0.B1.B2.B3  the four VERSION bytes (default 0.2.0.5, firmware 2.5)
  --name TEXT          MODULENAME, at most 16 bytes, padded with zeros (default BRIVEX-SIM)
  --mac XX:XX:XX:XX:XX:XX  ETHERNETMAC (default 00:50:C2:12:34:56)

State
  --state-file PATH    save and restore user and factory parameters in PATH (with several
                       modules: PATH.<address>); without it they are kept in memory

RS-232 bridge
  --pty                connect TCP 8000 to a pseudo-terminal instead of echoing; its path
                       is printed as "pty <address> <path>"

Faults (main port unless said)
  --reply-delay MS     delay every answer
  --no-reply           read requests but never answer
  --corrupt-checksum   answer frames carry a wrong checksum
  --split-chunk N      send answers in pieces of N bytes
  --split-gap MS       pause between two pieces (default 20)
  --merge-replies      hold an answer and send it with the next one in one send
  --merge-window MS    a held answer leaves alone after MS (default 500)
  --unknown-register   read answers carry an item with unknown address 9 after the first item
  --oversized-frame    read answers are padded beyond 712 payload bytes
  --close-mid-exchange close the connection after reading a request, without answering
  --foreign-type       TYPE reads 8,1 (main port and UDP)
  --udp-no-reply       UDP requests are read and dropped
  --udp-bad-checksum   UDP answers carry a wrong checksum
  --udp-duplicate      every UDP answer is sent twice
  --udp-loss PERCENT   drop this share (0 to 100) of UDP answers at random
  --udp-delay MS       every UDP answer leaves MS after its request came; requests that
                       come meanwhile are still read, each answered in turn
  --rs232-echo-batch N the bridge echoes nothing until N bytes have come, then all in one send

Inputs
  --outputs-to-inputs  the digital inputs read as the outputs last written, so that a
                       write to an output shows up as an input change

Main-port answers
  read (0x0021)        one read answer 0x0023, items in the order asked; addresses that
                       cannot be read are skipped
  write (0x0022)       a 0x0022 frame listing the addresses written and commands run
  I2C (0x0007)         0x0008 with the request's AskID
  I2C scan (0x0005)    0x0006 with the device addresses present: 20 48 50
  The answers to all frames of one received buffer leave in one send.

I2C transaction format (payload of 0x0007)
  byte 0 = 7-bit device address, byte 1 = w, then w bytes written, then r = bytes to read
  (at most 179). Answer payload: status (0 ok, 1 no device or refused, 2 malformed),
  then r bytes (0xFF when refused; none when malformed).
  0x20 identification chip, 16 bytes read-only: "BRVX", revision 00 01, the MAC, 4 zeros;
       one written byte sets the read position (20 01 00 04 reads "BRVX")
  0x48 temperature sensor: 2 bytes, signed, 1/256 degC, high byte first
  0x50 256-byte EEPROM: first written byte = memory address, further bytes are stored
       from there; reads continue from the current address

  -h, --help           show this text
)";

// Reads exactly count numbers into out, which must have room for them. With count 4, "1.2.3" fails
// because the third number is followed by the end of the text instead of a dot, and "1.2.3.4.5"
// fails because text remains after the fourth. On failure, out may already hold the leading
// values.
bool ParseBytes(const char* text, char separator, int base, uint8_t* out, int count) {
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, base);
    // end == p means strtol found no digits, as in the empty field of "1..2.3". The range is
    // checked on the long, since the cast below would turn 256 into 0.
    if (end == p || value < 0 || value > 255) return false;
    out[i] = static_cast<uint8_t>(value);
    if (i + 1 < count) {
      if (*end != separator) return false;
      p = end + 1;
    } else if (*end != '\0') {
      return false;
    }
  }
  return true;
}

// Exit status 2 marks a bad command line; a module or group that fails to start gives 1. std::exit
// does not destroy main's locals, so call this only while no module is running.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "brivex-sim: %s (see --help)\n", message.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  brivex::sim::Options base;
  brivex::sim::Faults faults;
  std::vector<std::string> addresses;
  long count = 1;
  long threads = 0;  // 0: each module on its own thread

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i, so the loop does not read the value as an option. Whatever follows is taken as
    // it stands: "--name --pty" sets the name to "--pty".
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("missing value after " + arg);
      return argv[++i];
    };
    auto number = [&](long max = 1000000) -> int {
      const char* text = value();
      char* end = nullptr;
      const long n = std::strtol(text, &end, 10);
      // An empty argument needs its own test: strtol stops at once on the terminator, so *end
      // alone would look like a complete number. The bound is tested before narrowing, so max must
      // fit in an int.
      if (*text == '\0' || *end != '\0' || n < 0 || n > max)
        Fail(arg + " takes a whole number from 0 to " + std::to_string(max) + ", not " + text);
      return static_cast<int>(n);
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--address") {
      addresses.push_back(value());
    } else if (arg == "--count") {
      count = number();
    } else if (arg == "--threads") {
      threads = number();
      // An explicit 0 is refused because 0 internally means that no groups are used.
      if (threads < 1 || threads > 1024) Fail("--threads must be 1 to 1024");
    } else if (arg == "--mask") {
      // Not checked here: the module's Start parses the mask and reports a bad one, which ends the
      // program with status 1.
      base.subnet_mask = value();
    } else if (arg == "--broadcast") {
      base.udp_broadcast = true;
    } else if (arg == "--rebind-timeout") {
      // With 0, the new address is tried once; if that fails, the module goes back to the old one.
      base.rebind_timeout_ms = number();
    } else if (arg == "--type") {
      base.identity.type = number(0xFFFF);  // one 16-bit word on the wire
    } else if (arg == "--model") {
      base.identity.model = number(0xFFFF);
    } else if (arg == "--version") {
      if (!ParseBytes(value(), '.', 10, base.identity.version.data(), 4)) Fail("bad --version");
    } else if (arg == "--name") {
      const std::string name = value();
      if (name.size() > 16) Fail("--name holds at most 16 bytes");
      // Clears the default first, or a shorter name would keep its tail: "AB" over "BRIVEX-SIM"
      // would read "ABIVEX-SIM". A 16-byte name fills the field and has no terminating zero.
      base.identity.name.fill(0);
      std::memcpy(base.identity.name.data(), name.data(), name.size());
    } else if (arg == "--mac") {
      if (!ParseBytes(value(), ':', 16, base.identity.mac.data(), 6)) Fail("bad --mac");
    } else if (arg == "--state-file") {
      base.state_file = value();
    } else if (arg == "--pty") {
      base.rs232_pty = true;
    } else if (arg == "--reply-delay") {
      faults.reply_delay_ms = number();
    } else if (arg == "--no-reply") {
      // Frames are still processed and counted, and a reset still happens; only the answer is
      // withheld.
      faults.no_reply = true;
    } else if (arg == "--corrupt-checksum") {
      faults.corrupt_checksum = true;
    } else if (arg == "--split-chunk") {
      // 0 leaves answers whole.
      faults.split_chunk = number();
    } else if (arg == "--split-gap") {
      faults.split_gap_ms = number();
    } else if (arg == "--rs232-echo-batch") {
      // 0 echoes whatever each receive brings at once.
      faults.rs232_echo_batch = number();
    } else if (arg == "--merge-replies") {
      faults.merge_replies = true;
    } else if (arg == "--merge-window") {
      faults.merge_window_ms = number();
    } else if (arg == "--unknown-register") {
      faults.unknown_register = true;
    } else if (arg == "--oversized-frame") {
      faults.oversized_frame = true;
    } else if (arg == "--close-mid-exchange") {
      faults.close_mid_exchange = true;
    } else if (arg == "--outputs-to-inputs") {
      base.outputs_to_inputs = true;
    } else if (arg == "--foreign-type") {
      faults.foreign_type = true;
    } else if (arg == "--udp-no-reply") {
      // Datagrams are counted but dropped before they are parsed, so an IP-change request has no
      // effect either.
      faults.udp_no_reply = true;
    } else if (arg == "--udp-bad-checksum") {
      faults.udp_bad_checksum = true;
    } else if (arg == "--udp-duplicate") {
      // The loss percentage is drawn separately for each copy, so one of the two may still arrive.
      faults.udp_duplicate = true;
    } else if (arg == "--udp-loss") {
      faults.udp_loss_percent = number();
      if (faults.udp_loss_percent < 0 || faults.udp_loss_percent > 100)
        Fail("--udp-loss must be 0 to 100");
    } else if (arg == "--udp-delay") {
      faults.udp_reply_delay_ms = number();
    } else {
      Fail("unknown option " + arg);
    }
  }
  if (addresses.empty()) addresses.push_back("127.0.0.1");
  if (count < 1 || count > 1024) Fail("--count must be 1 to 1024");
  // Only the last address is checked here, as the start of the --count range; the others are
  // checked when their modules start. With addresses A and B and a count of 3, the list becomes A,
  // B, B+1, B+2.
  in_addr first{};
  if (inet_pton(AF_INET, addresses.back().c_str(), &first) != 1) Fail("bad --address");
  for (long k = 1; k < count; ++k) {
    in_addr next{htonl(ntohl(first.s_addr) + static_cast<uint32_t>(k))};
    char text[INET_ADDRSTRLEN];
    addresses.push_back(inet_ntop(AF_INET, &next, text, sizeof text));
  }

  // Signals are taken by sigwait below, never by the modules' threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so it must be set before any module or group starts one. A
  // signal that arrives during start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  // Declared after the modules, so it is destroyed (stopping them) before they are.
  std::vector<std::unique_ptr<brivex::sim::ModuleGroup>> groups;
  // No more groups than modules, because Run refuses an empty group: 8 threads for 3 modules make
  // 3 groups. Without --threads the list stays empty.
  for (long t = 0; t < threads && t < static_cast<long>(addresses.size()); ++t)
    groups.push_back(std::make_unique<brivex::sim::ModuleGroup>());
  // Needs modules[k] to be in the list already, for the pty path. The flush matters when stdout is
  // a pipe, where a program waiting for the ready line would otherwise not see it yet.
  auto announce = [&](size_t k) {
    std::printf("ready %s\n", addresses[k].c_str());
    if (base.rs232_pty)
      std::printf("pty %s %s\n", addresses[k].c_str(), modules[k]->Rs232PtyPath().c_str());
    std::fflush(stdout);
  };
  for (size_t k = 0; k < addresses.size(); ++k) {
    brivex::sim::Options options = base;
    options.address = addresses[k];
    // Carried into the higher bytes, so that no two modules share a MAC.
    uint64_t carry = k;
    // Adds k to the MAC from the last byte upwards, reading base so that increments do not pile up
    // from module to module. For 00:50:C2:12:34:56 and k = 170, the last byte is 0x56 + 170 = 256,
    // stored as 00 with carry 1, and the next becomes 35.
    for (int b = 5; b >= 0 && carry != 0; --b) {
      carry += base.identity.mac[static_cast<size_t>(b)];
      options.identity.mac[static_cast<size_t>(b)] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    if (!base.state_file.empty() && addresses.size() > 1)
      options.state_file = base.state_file + "." + addresses[k];
    // Runs on the thread that serves the module, once it has bound the new address or returned to
    // the old one.
    options.on_address_change = [](const std::string& address) {
      std::printf("ready %s\n", address.c_str());
      std::fflush(stdout);
    };
    auto module = std::make_unique<brivex::sim::SimulatedModule>(options);
    std::string error;
    // Modules are dealt out in turn: with 2 groups, modules 0, 2 and 4 go to the first, 1 and 3 to
    // the second. A grouped Start binds the sockets, but nothing serves them until Run.
    const bool started =
        groups.empty() ? module->Start(&error) : groups[k % groups.size()]->Start(*module, &error);
    if (!started) {
      std::fprintf(stderr, "brivex-sim: %s\n", error.c_str());
      return 1;
    }
    // Set before the ready line is printed, so a client that waits for that line meets the faults
    // already in force.
    module->SetFaults(faults);
    // The group keeps a pointer to the module's inner object, which stays put when the unique_ptr
    // moves or the vector grows.
    modules.push_back(std::move(module));
    if (groups.empty()) announce(k);
  }
  // Run comes after the loop above because a group accepts no further module once its thread runs.
  for (auto& group : groups) {
    std::string error;
    if (!group->Run(&error)) {
      std::fprintf(stderr, "brivex-sim: %s\n", error.c_str());
      return 1;
    }
  }
  // A grouped module is ready once its group's thread serves it.
  if (!groups.empty())
    for (size_t k = 0; k < addresses.size(); ++k) announce(k);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Stopping a group joins its thread, then closes and detaches its modules. Ungrouped modules
  // stop their own threads when the next line destroys them.
  groups.clear();
  modules.clear();
  return 0;
}
