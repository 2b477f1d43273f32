/*
 * Turns the words of a command line into an Arguments value or an error message, and holds the
 * usage texts. A table of commands drives the parser: leading --json and --version come off first,
 * then the command is looked up, and its row decides which options and flags the remaining words
 * may use. One pass sorts those words into flags, option values and positional words; the option
 * values are then range-checked, and a switch on the command reads the positional words. The order
 * matters: poll's default timeout needs the period already read. Parsing stops at the first error
 * it meets.
 */
#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace brivex_cli {
namespace {

// One row of the command table. Option and flag names are stored without their dashes, because the
// parser cuts off the leading two characters before it looks them up.
struct CommandSpec {
  const char* name;
  CommandKind kind;
  std::vector<std::string> options;     // value options besides --json and --help
  // The empty default lets rows such as write and log leave their flags out.
  std::vector<std::string> flags = {};  // options without a value
};

// The table is built on the first call and shared by later ones. Returning a reference matters:
// the lookup in ParseArguments takes begin() and end() from separate calls, and both iterators
// must belong to the same vector.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"scan", CommandKind::Scan, {"interface"}, {"toml"}},
      {"info", CommandKind::Info, {"timeout-ms"}, {"csv", "timestamps", "utc"}},
      {"read", CommandKind::Read, {"timeout-ms"}, {"csv", "timestamps", "utc"}},
      {"write", CommandKind::Write, {"timeout-ms"}},
      {"poll",
       CommandKind::Poll,
       {"timeout-ms", "period", "count"},
       {"csv", "timestamps", "utc", "reconnect"}},
      {"rs232", CommandKind::Rs232, {"timeout-ms"}},
      {"i2c", CommandKind::I2cScan, {"timeout-ms", "id"}},
      {"set-ip", CommandKind::SetIp, {"interface"}},
      {"log", CommandKind::Log, {"entries"}},
  };
  return commands;
}

// Written by hand, not generated from Commands(), so a new command has to be added here as well.
const char kOverview[] =
    "Usage: brivex [--json] COMMAND [ARGUMENTS] [--json] [--help]\n"
    "       brivex --version\n"
    "\n"
    "Commands:\n"
    "  scan                              list the modules that answer on the network\n"
    "  info ADDRESS                      identity and every register of a module\n"
    "  read ADDRESS REGISTER...          read registers\n"
    "  write ADDRESS REGISTER=VALUE...   write registers, or run a module command\n"
    "  poll ADDRESS REGISTER...          poll registers repetitively, then show statistics\n"
    "  rs232 ADDRESS                     standard input to the module's serial line and back\n"
    "  i2c ADDRESS scan                  scan the module's I2C bus\n"
    "  i2c ADDRESS transfer BYTE...      run one I2C transaction\n"
    "  set-ip MAC ADDRESS MASK           give the module with this MAC a new address\n"
    "  log                               where the library's error log is, and its last entries\n"
    "\n"
    "ADDRESS is a dotted IPv4 address, e.g. 192.168.16.101.\n"
    "--json (before or after the command) prints the results as JSON; --version prints\n"
    "the versions of the tool and of the library; `brivex COMMAND --help` tells more.\n"
    "Exit status: 0 on success, 1 when the module or the library fails, 2 for bad arguments.\n";

// Shared by the help of info, read and poll, the commands whose table rows accept csv, timestamps
// and utc.
const char kReplyOutputHelp[] =
    "--timestamps puts the wall-clock time of each reply first (ISO 8601, local time,\n"
    "milliseconds); --utc gives it in UTC (and implies --timestamps). --csv prints a\n"
    "header, then one row per reply, the values in the forms read prints.\n";

// Builds the register list of a help text from RegisterTable(), one line per register. The two
// filters add up: with both set, a register would have to be writable and pollable to be listed;
// with neither, the whole table is.
std::string RegisterHelp(bool writable_only, bool repetitive_only) {
  std::string text;
  for (const RegisterInfo& info : RegisterTable()) {
    if ((writable_only && !Writable(info)) || (repetitive_only && !Pollable(info))) continue;
    std::string name = info.name;
    // Pads the name to 24 columns so that the forms line up, yet keeps at least two spaces after a
    // long one: a name of 10 characters becomes 24 wide, one of 23 becomes 25.
    name.resize(std::max<size_t>(name.size() + 2, 24), ' ');
    text += "  " + name + info.form + "\n";
  }
  return text;
}

// Range-checks one option value and puts the command and option in front of the reason, as in
// "poll: --period: ...". Both bounds are passed on to ParseInteger; the caller returns the
// finished message unchanged.
bool ParseNumberOption(const char* command, const std::string& name, const std::string& value,
                       long min, long max, long* out, std::string* error) {
  std::string why;
  if (!ParseInteger(value, min, max, out, &why)) {
    *error = std::string(command) + ": --" + name + ": " + why;
    return false;
  }
  return true;
}

bool ParseAddressArgument(const std::string& text, std::array<int32_t, 4>* out,
                          std::string* error) {
  return ParseDotted(text, out->data(), error);
}

// Accepts one or two hex digits with an optional 0x: "5", "05" and "0x50" pass, giving 5, 5 and
// 80. The prefix has to come off first, since from_chars does not skip it even in base 16.
bool ParseHexByte(std::string_view text, uint8_t* out) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The length limit keeps the value within 255, so the cast below loses nothing; "100" and even
  // "001" are refused by it. The end check refuses trailing characters, as in "5g", where
  // from_chars stops after the 5. A bare "0x" is empty by now and fails too.
  if (text.empty() || text.size() > 2 || ec != std::errc() || end != text.data() + text.size())
    return false;
  *out = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

// The limits and defaults quoted in these texts are typed by hand: 5000, 1000 and 180 repeat
// kDefaultTimeoutMs, kDefaultQuietMs and kMaxI2cBytes, and others repeat the ranges in
// ParseArguments. Change them together. The register lists come from the table and follow it by
// themselves.
std::string HelpText(std::string_view command) {
  if (command == "scan")
    return "Usage: brivex scan [--interface NAME] [--json | --toml]\n"
           "Broadcasts a discovery request on UDP port 7010 out of every up IPv4 interface\n"
           "that can broadcast (only NAME with --interface) and lists every module that\n"
           "answers: address, MAC, type and model, firmware, name; then how many answered.\n"
           "Takes 0.2 s after the last answer (at most 2 s).\n"
           "--toml prints only a [[module]] entry per module, by address, for the\n"
           "configuration of brivex-gateway: its name is MODULENAME made fit for a topic\n"
           "(lower case; other characters become '-'), numbered -1, -2, ... by MAC when\n"
           "several modules share it, or brivex-<MAC> when it is empty; period_ms = 100.\n"
           "How many answered goes to standard error.\n";
  if (command == "info")
    return "Usage: brivex info ADDRESS [--json | --csv] [--timestamps] [--utc] [--timeout-ms MS]\n"
           "Connects to the module and shows its identity and every register, decoded.\n"
           "NBPOWERUP and TIMEINSERVICE are shown only where the module has them.\n"
           "--timeout-ms bounds each wait for the module (default 5000).\n" +
           std::string(kReplyOutputHelp);
  if (command == "read")
    return "Usage: brivex read ADDRESS REGISTER... [--json | --csv] [--timestamps] [--utc]\n"
           "                  [--timeout-ms MS]\n"
           "Reads the registers and prints REGISTER=VALUE lines. Names are case-insensitive.\n" +
           std::string(kReplyOutputHelp) + "Registers:\n" + RegisterHelp(false, false);
  if (command == "write")
    return "Usage: brivex write ADDRESS ITEM... [--json] [--timeout-ms MS]\n"
           "ITEM is REGISTER=VALUE or a command. Writable registers:\n" +
           RegisterHelp(true, false) +
           "  WARNINGS=               reset every warning flag\n"
           "Lists take ranges too (OUTPUTS=0-3,9). MODULENAME takes \\xNN escapes.\n"
           "Commands: RESETCPU (or reset), SAVEUSERPARAMETERS (save-user),\n"
           "  RESTOREUSERPARAMETERS (restore-user), RESTOREFACTORYPARAMETERS\n"
           "  (restore-factory), SAVEFACTORYPARAMETERS (save-factory), RESET-WARNINGS.\n"
           "Items run in the order given: consecutive register writes travel in one\n"
           "request, each command in a request of its own, and each request leaves once\n"
           "the module has answered the one before (so `TCPTIMEOUT=40 save-user` saves 40).\n"
           "RESETCPU restarts the module and ends the connection: it must come last.\n";
  // The register list here is filtered with Pollable, the same test ParseArguments applies to
  // poll's arguments, so the help and the check agree.
  if (command == "poll")
    return "Usage: brivex poll ADDRESS [--period MS] [--count N] REGISTER... [--reconnect]\n"
           "                  [--json | --csv] [--timestamps] [--utc] [--timeout-ms MS]\n"
           "Has the library poll the registers every MS milliseconds (default 100) and\n"
           "prints a line per reply; stops after N replies or at Ctrl-C, then prints the\n"
           "statistics of the interval between replies (count, min, median, mean, p99,\n"
           "max). --timeout-ms bounds the wait for each reply (default: 5000 or 3 periods).\n"
           "--reconnect keeps polling across lost links and module reboots: a lost link is\n"
           "reopened (after 0.5 s, then doubling up to 30 s between tries), polling starts\n"
           "again, and a line tells when the link was lost and when it is back (with the\n"
           "gap); a reply missing beyond --timeout-ms is a gap too, not an end. The\n"
           "statistics then count the gaps, and leave the intervals across them out.\n" +
           std::string(kReplyOutputHelp) + "Registers that can be polled:\n" +
           RegisterHelp(false, true);
  if (command == "rs232")
    return "Usage: brivex rs232 ADDRESS [--timeout-ms MS] [--json]\n"
           "Connects to the module's serial bridge (TCP port 8000), sends standard input\n"
           "to the serial line and writes what comes back to standard output. After the\n"
           "end of standard input it keeps listening until nothing has come for MS\n"
           "milliseconds (default 1000), then exits. With --json, prints a summary of\n"
           "the bytes received instead of the raw bytes.\n";
  if (command == "i2c")
    return "Usage: brivex i2c ADDRESS scan [--json] [--timeout-ms MS]\n"
           "       brivex i2c ADDRESS transfer BYTE... [--id N] [--json] [--timeout-ms MS]\n"
           "scan asks the module to scan its I2C bus and prints the answer.\n"
           "transfer sends one transaction, the bytes in hex (e.g. 50 01 00 04) exactly\n"
           "as the module expects them (at most 180), with the identifier N (0 to 65535,\n"
           "default 0), and prints the bytes of the answer.\n";
  if (command == "set-ip")
    return "Usage: brivex set-ip MAC ADDRESS MASK [--interface NAME] [--json]\n"
           "Gives the module whose MAC is MAC (00:11:22:33:44:55 or 00-11-22-33-44-55)\n"
           "the address ADDRESS and mask MASK, over a UDP broadcast out of every up IPv4\n"
           "interface that can broadcast (only NAME with --interface). The library first\n"
           "checks by ping that ADDRESS is free: up to 5 s (all of them when nothing at\n"
           "all answers; about 3 s when the system finds no host with ADDRESS on the\n"
           "local network). Then it waits up to 0.2 s for the module's acknowledgement,\n"
           "sending the request again every 50 ms. Progress goes to standard error. set-ip\n"
           "ends within 5.3 s.\n";
  if (command == "log")
    return "Usage: brivex log [--entries N] [--json]\n"
           "Prints the path of the library's error log and its last N entries (default 10).\n"
           "The log lies in the first of these where it can be written: BRIVEX_LOG_DIR,\n"
           "the loaded library's directory (not under /usr), /var/log/brivex (root, for an\n"
           "installed library), $XDG_STATE_HOME/brivex (~/.local/state/brivex).\n";
  // Reached for an empty or unknown topic, which is why ParseArguments can pass on a help topic
  // without checking it.
  return kOverview;
}

// outcome.ok starts out false and is set just before a successful return, so a path that forgets
// to set it counts as a failure.
ParseOutcome ParseArguments(const std::vector<std::string>& words) {
  ParseOutcome outcome;
  Arguments& args = outcome.args;
  // Returns a copy of the outcome with the message in it. args keeps whatever was parsed before
  // the error, so callers must look at ok before using it.
  auto fail = [&](std::string message) {
    outcome.ok = false;
    outcome.error = std::move(message);
    return outcome;
  };
  // --json may come before the command too; --version stands alone (or with --json).
  std::vector<std::string> rest = words;
  bool json_first = false;
  // Takes any run of the two words in either order, so "--json --version" and "--version --json"
  // mean the same. The word is compared before it is erased, since erasing changes what front()
  // refers to.
  while (!rest.empty() && (rest.front() == "--json" || rest.front() == "--version")) {
    if (rest.front() == "--version") args.command = CommandKind::Version;
    json_first = json_first || rest.front() == "--json";
    rest.erase(rest.begin());
  }
  // Answered before the command lookup: after --version the loop has eaten every --json that
  // directly follows, so anything left is an extra word and is refused.
  if (args.command == CommandKind::Version) {
    if (!rest.empty()) return fail("--version takes no command");
    args.json = json_first;
    outcome.ok = true;
    return outcome;
  }
  // The option loop further down can set this to true but not back to false, so a --json before
  // the command keeps its effect.
  args.json = json_first;
  if (rest.empty()) return fail("no command given (brivex --help lists them)");
  // Both references point into rest, which therefore must not be modified from here on. Index 0 is
  // the command itself, so the option loop starts at 1.
  const std::vector<std::string>& words_after = rest;
  const std::string& first = words_after.front();
  if (first == "--help" || first == "-h" || first == "help") {
    args.command = CommandKind::Help;
    // "help poll" and "--help poll" both ask about poll; words after the topic are ignored.
    if (words_after.size() > 1) args.help_topic = words_after[1];
    outcome.ok = true;
    return outcome;
  }
  // Names must match exactly, in lower case as the table has them. The iterator stays valid for
  // the rest of the function because the table is a constant static.
  auto command = std::find_if(Commands().begin(), Commands().end(),
                              [&](const CommandSpec& c) { return first == c.name; });
  if (command == Commands().end())
    return fail("unknown command '" + first + "' (brivex --help lists them)");
  args.command = command->kind;

  std::vector<std::string> positional;
  // Option values wait here as raw text until the loop is done, so their order on the command line
  // does not matter. A repeated option overwrites the earlier one: "--period 50 --period 200"
  // gives 200.
  std::map<std::string, std::string> values;
  bool help = false, options_done = false;
  for (size_t i = 1; i < words_after.size(); ++i) {
    const std::string& word = words_after[i];
    // A lone "-" and an empty word count as positional. Whatever gets past this test has at least
    // two characters, so the substr(2) calls below cannot throw.
    if (options_done || word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    // From here on, words that begin with a dash are taken as positional.
    if (word == "--") {
      options_done = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      // Just noted, not answered yet: an unknown option later on the line is still reported as an
      // error.
      help = true;
      continue;
    }
    if (word == "--json") {
      args.json = true;
      continue;
    }
    // The whole rest of the word is compared, so "--csv=1" does not match the flag; it falls
    // through to the option lookup and is refused there as unknown.
    if (word.starts_with("--") && std::find(command->flags.begin(), command->flags.end(),
                                            word.substr(2)) != command->flags.end()) {
      // The chain picks the field to set, and its last arm takes whatever was not named before it.
      // A flag added to the command table needs an arm of its own here, or it would switch on
      // reconnect.
      const std::string flag = word.substr(2);
      (flag == "csv"          ? args.csv
       : flag == "timestamps" ? args.timestamps
       : flag == "utc"        ? args.utc
       : flag == "toml"       ? args.toml
                              : args.reconnect) = true;
      continue;
    }
    size_t equals = word.find('=');
    // With "--period=250" the equals sign is at index 8, so 6 characters from index 2 give
    // "period". Without an equals sign the name runs to the end of the word.
    std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    bool known =
        word.starts_with("--") &&
        std::find(command->options.begin(), command->options.end(), name) != command->options.end();
    // Single-dash words other than -h end here too, because known requires two dashes. A
    // positional word that starts with a dash therefore has to follow "--".
    if (!known) return fail(std::string(command->name) + ": unknown option '" + word + "'");
    if (equals != std::string::npos) {
      values[name] = word.substr(equals + 1);
    } else if (i + 1 < words_after.size()) {
      // The next word is taken as the value whatever it looks like, even if it begins with a dash,
      // and the increment keeps the loop from reading it again.
      values[name] = words_after[++i];
    } else {
      return fail(std::string(command->name) + ": option --" + name + " needs a value");
    }
  }
  // Comes before the checks of values and positional words, so "read --help" works without an
  // address or a register.
  if (help) {
    args.command = CommandKind::Help;
    args.help_topic = command->name;
    outcome.ok = true;
    return outcome;
  }

  // Checked after the loop because either word may come first, and --json may even stand before
  // the command.
  if (args.csv && args.json)
    return fail(std::string(command->name) + ": --csv and --json exclude each other");
  if (args.toml && args.json)
    return fail(std::string(command->name) + ": --toml and --json exclude each other");
  if (args.utc) args.timestamps = true;

  std::string error;
  long number = 0;
  // For rs232 this field is the quiet time after the end of input, with a default of 1000 ms
  // instead of 5000. It has to be set before --timeout-ms is read, or it would overwrite the
  // user's value.
  if (args.command == CommandKind::Rs232) args.timeout_ms = kDefaultQuietMs;
  // Remembered because poll later derives its own default, which must not replace a timeout the
  // user gave. count() is used since operator[] would insert an empty entry.
  bool timeout_given = values.count("timeout-ms") != 0;
  if (timeout_given) {
    if (!ParseNumberOption(command->name, "timeout-ms", values["timeout-ms"], 1, 600000, &number,
                           &error))
      return fail(error);
    args.timeout_ms = static_cast<int>(number);
  }
  if (values.count("period")) {
    if (!ParseNumberOption(command->name, "period", values["period"], 1, 3600000, &number, &error))
      return fail(error);
    args.period_ms = static_cast<int>(number);
  }
  if (values.count("count")) {
    // Written straight into args.count, which is a long already. The minimum of 1 keeps 0 free for
    // its meaning of polling until interrupted; the maximum of 1000000000 fits a 32-bit long.
    if (!ParseNumberOption(command->name, "count", values["count"], 1, 1000000000, &args.count,
                           &error))
      return fail(error);
  }
  if (values.count("id")) {
    if (!ParseNumberOption(command->name, "id", values["id"], 0, 65535, &number, &error))
      return fail(error);
    args.ask_id = static_cast<int>(number);
  }
  if (values.count("interface")) {
    args.interface_name = values["interface"];
    // An empty name is what args holds when the option is absent, so accepting "--interface="
    // would drop the user's restriction without a word.
    if (args.interface_name.empty())
      return fail(std::string(command->name) + ": --interface needs the name of an interface");
  }
  if (values.count("entries")) {
    // Zero is allowed here, unlike for the period, count and timeout.
    if (!ParseNumberOption(command->name, "entries", values["entries"], 0, 1000000, &number,
                           &error))
      return fail(error);
    args.entries = static_cast<int>(number);
  }

  const std::string name = command->name;
  // Checks the number of positional words and, when it is wrong, leaves the full message in error
  // for the caller to pass to fail. "set-ip" with two words gives "set-ip: missing MAC ADDRESS
  // MASK"; with four it says "too many arguments; expected MAC ADDRESS MASK".
  auto need = [&](size_t min, size_t max, const char* what) -> bool {
    if (positional.size() >= min && positional.size() <= max) return true;
    error = name + ": " + (positional.size() < min ? "missing " : "too many arguments; expected ") +
            what;
    return false;
  };
  // Commands that talk to one module take its address first.
  bool addressed = args.command != CommandKind::Scan && args.command != CommandKind::SetIp &&
                   args.command != CommandKind::Log;
  if (addressed) {
    if (positional.empty()) return fail(name + ": missing ADDRESS (a dotted IPv4 address)");
    args.address_text = positional.front();
    if (!ParseAddressArgument(args.address_text, &args.address, &error))
      return fail(name + ": " + error);
    // Removing the address lets the switch below count and index just the words after it.
    positional.erase(positional.begin());
  }

  switch (args.command) {
    case CommandKind::Scan:
    case CommandKind::Log:
      if (!need(0, 0, "no arguments")) return fail(error);
      break;
    case CommandKind::Info:
    case CommandKind::Rs232:
      if (!need(0, 0, "only ADDRESS")) return fail(error);
      break;
    case CommandKind::Read:
    case CommandKind::Poll: {
      // need is not used here because there is no upper limit on the number of registers.
      if (positional.empty()) return fail(name + ": missing REGISTER");
      for (const std::string& word : positional) {
        // One word can stand for several registers, hence a list that is checked and added element
        // by element.
        std::vector<RegisterRef> refs;
        if (!ParseRegisterName(word, &refs, &error)) return fail(name + ": " + error);
        for (RegisterRef ref : refs) {
          // The message lists the pollable registers by hand, so it has to be changed along with
          // Pollable.
          if (args.command == CommandKind::Poll && !Pollable(Info(ref.reg)))
            return fail("poll: " + RegisterName(ref) +
                        " cannot be polled (only INPUTS, VOLTAGE, WARNINGS and "
                        "INPUTVOLTAGEVALUE[k] can)");
          // A register named twice, directly or through a word that covers it, is kept once, at
          // the place where it first appeared.
          if (std::find(args.registers.begin(), args.registers.end(), ref) == args.registers.end())
            args.registers.push_back(ref);
        }
      }
      // Gives slow polling room for its replies: a period of 100 ms keeps the 5000 ms default,
      // while 2000 ms raises it to 6000. The largest period, 3600000, makes 10800000, which still
      // fits an int.
      if (args.command == CommandKind::Poll && !timeout_given)
        args.timeout_ms = std::max(kDefaultTimeoutMs, 3 * args.period_ms);
      break;
    }
    case CommandKind::Write:
      if (positional.empty()) return fail("write: missing REGISTER=VALUE");
      for (const std::string& word : positional) {
        WriteItem item;
        if (!ParseWriteItem(word, &item, &error)) return fail("write: " + error);
        // Kept in the order typed, which is the order the help text promises to run them in.
        args.writes.push_back(item);
      }
      // Nothing could follow a reset: the module restarts and drops the connection.
      for (size_t i = 0; i + 1 < args.writes.size(); ++i)
        if (args.writes[i].kind == WriteItem::Kind::Command &&
            args.writes[i].command == ModuleCommand::RESETCPU)
          return fail(
              "write: RESETCPU restarts the module and ends the connection; it must "
              "be the last item");
      break;
    case CommandKind::I2cScan:
    case CommandKind::I2cTransfer:
      if (positional.empty()) return fail("i2c: missing 'scan' or 'transfer'");
      // The table gives both i2c forms the kind I2cScan; the word after the address decides
      // between them, and transfer changes the kind below.
      if (positional.front() == "scan") {
        if (positional.size() > 1) return fail("i2c scan: takes no bytes");
        // Refused rather than ignored, since a scan has no use for an identifier.
        if (values.count("id")) return fail("i2c scan: --id belongs to transfer");
      } else if (positional.front() == "transfer") {
        args.command = CommandKind::I2cTransfer;
        if (positional.size() < 2) return fail("i2c transfer: missing BYTE (hex, e.g. 50 01)");
        // The first positional word is "transfer" itself, so the byte count is one less than the
        // size: 181 words are the full 180 bytes.
        if (positional.size() - 1 > kMaxI2cBytes)
          return fail("i2c transfer: at most " + std::to_string(kMaxI2cBytes) + " bytes");
        for (size_t i = 1; i < positional.size(); ++i) {
          uint8_t byte = 0;
          if (!ParseHexByte(positional[i], &byte))
            return fail("i2c transfer: '" + positional[i] + "' is not a hex byte (00 to ff)");
          args.i2c_bytes.push_back(byte);
        }
      } else {
        return fail("i2c: '" + positional.front() + "' is neither 'scan' nor 'transfer'");
      }
      break;
    case CommandKind::SetIp:
      if (!need(3, 3, "MAC ADDRESS MASK")) return fail(error);
      // The || chain stops at the first word that does not parse, so error describes that one. The
      // mask goes through the same dotted parser as the address.
      if (!ParseMac(positional[0], args.mac.data(), &error) ||
          !ParseDotted(positional[1], args.new_address.data(), &error) ||
          !ParseDotted(positional[2], args.new_mask.data(), &error))
        return fail("set-ip: " + error);
      break;
    // Both kinds have returned before the switch; the labels are here so that it names every
    // CommandKind.
    case CommandKind::Help:
    case CommandKind::Version:
      break;
  }
  outcome.ok = true;
  return outcome;
}

}  // namespace brivex_cli
