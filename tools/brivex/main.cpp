// brivex: command-line access to Brivex modules through the library's C interface.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "log_file.h"

using namespace brivex_cli;

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  ParseOutcome parsed = ParseArguments(words);
  if (!parsed.ok) {
    std::fprintf(stderr, "brivex: %s\n", parsed.error.c_str());
    // The command line was refused before --json could be taken in: look for it here.
    auto end = std::find(words.begin(), words.end(), "--");
    // Searches only up to "--", so a "--json" after it is taken as an operand and does not switch
    // on JSON output.
    if (std::find(words.begin(), end, "--json") != end)
      std::printf("%s\n", FailureJson(parsed.error).Dump().c_str());
    return kExitUsage;
  }
  const Arguments& args = parsed.args;
  // Set before the dispatch, so that it is in force when a command reports a failure.
  JsonFailures(args.json);
  switch (args.command) {
    case CommandKind::Help:
      std::fputs(HelpText(args.help_topic).c_str(), stdout);
      return kExitOk;
    case CommandKind::Version:
      return RunVersion(args);
    case CommandKind::Scan:
      return RunScan(args);
    case CommandKind::Info:
      return RunInfo(args);
    case CommandKind::Read:
      return RunRead(args);
    case CommandKind::Write:
      return RunWrite(args);
    case CommandKind::Poll:
      return RunPoll(args);
    case CommandKind::Rs232:
      return RunRs232(args);
    case CommandKind::I2cScan:
    // Both I2C commands share one function, which receives the command kind within `args`.
    case CommandKind::I2cTransfer:
      return RunI2c(args);
    case CommandKind::SetIp:
      return RunSetIp(args);
    case CommandKind::Log:
      return RunLog(args);
  }
  // The switch has no default label, so compilers can warn about a CommandKind without a case; a
  // value that matches none ends here as a usage error.
  return kExitUsage;
}
