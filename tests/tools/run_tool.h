// Runs the brivex program as a child process, with bounded waits.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brivex::test {

struct ToolRun {
  int status = -1;  // exit status, or -1 when it had to be killed
  std::string out, err;
  double seconds = 0;
};

// Runs the tool with `args`, feeding `input` to its standard input (then closing it),
// and kills it (by its pid) if it has not ended within `limit`. With `user` (a uid that
// is also a gid, such as nobody's), a root test runs it as that user, without groups.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "",
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000), int user = -1);

// Status and both outputs, for failure messages.
std::string Describe(const ToolRun& run);

}  // namespace brivex::test
