// Asks the lab script (run_lab.sh, which started the test program) to change the lab:
// "run_lab.sh VERB LAB_ID mNN [ARGUMENT]". True when it succeeded.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace lab {

inline bool AskLab(const std::string& verb, int module, const std::string& argument = "") {
  const char* script = std::getenv("BRIVEX_LAB_SCRIPT");
  const char* id = std::getenv("BRIVEX_LAB_ID");
  if (script == nullptr || id == nullptr) return false;
  char name[8];
  std::snprintf(name, sizeof name, "m%02d", module);
  std::vector<std::string> args = {"/bin/bash", script, verb, id, name};
  if (!argument.empty()) args.push_back(argument);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lab
