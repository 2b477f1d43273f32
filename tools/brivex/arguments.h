// Command-line parsing of `brivex`. Every argument is checked here, so that a bad
// command line is refused with a clear message before the library is called at all.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registers.h"

namespace brivex_cli {

enum class CommandKind : uint8_t {
  Help,
  Version,
  Scan,
  Info,
  Read,
  Write,
  Poll,
  Rs232,
  I2cScan,
  I2cTransfer,
  SetIp,
  Log,
};

constexpr int kDefaultTimeoutMs = 5000;  // longer than the library's own 3000 ms reply wait
constexpr int kDefaultQuietMs = 1000;    // rs232: how long to listen after standard input ends
constexpr int kMaxI2cBytes = 180;

struct Arguments {
  CommandKind command = CommandKind::Help;
  std::string help_topic;  // Help: the command asked about, empty for the overview
  bool json = false;
  bool csv = false;         // read, info, poll: a header, then one row per reply
  bool timestamps = false;  // read, info, poll: wall-clock time of each reply
  bool utc = false;         // timestamps in UTC instead of local time (implies timestamps)
  bool reconnect = false;   // poll: keep going across lost links
  bool toml = false;        // scan: [[module]] entries for the gateway's configuration
  std::string address_text;
  std::array<int32_t, 4> address{};
  std::vector<RegisterRef> registers;  // read, poll
  std::vector<WriteItem> writes;       // write
  int timeout_ms = kDefaultTimeoutMs;  // rs232: quiet time after the end of standard input
  int period_ms = 100;                 // poll
  long count = 0;                      // poll: 0 until interrupted
  std::vector<uint8_t> i2c_bytes;      // i2c transfer
  int ask_id = 0;                      // i2c transfer
  std::array<int32_t, 6> mac{};        // set-ip
  std::array<int32_t, 4> new_address{}, new_mask{};
  std::string interface_name;  // scan, set-ip: broadcast on this interface only
  int entries = 10;            // log
};

struct ParseOutcome {
  bool ok = false;
  Arguments args;
  std::string error;  // for the user, without the program name
};

// `words` are the arguments after the program name.
ParseOutcome ParseArguments(const std::vector<std::string>& words);

// Usage text of one command, or of the whole tool for an empty or unknown name.
std::string HelpText(std::string_view command);

}  // namespace brivex_cli
