// The commands of `brivex`. Each returns the exit status: 0 success, 1 failure (the
// reason, usually the library's last error, has been written to standard error).
#pragma once

#include <string>

#include "arguments.h"

namespace brivex_cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Writes "brivex: <message>" to standard error and returns kExitFailure; with
// JsonFailures on, also the failure object (FailureJson) to standard output.
int Fail(const std::string& message);
// Set once from --json, before the command runs.
void JsonFailures(bool on);

int RunInfo(const Arguments& args);
int RunRead(const Arguments& args);
int RunWrite(const Arguments& args);
int RunI2c(const Arguments& args);
int RunPoll(const Arguments& args);
int RunRs232(const Arguments& args);
int RunScan(const Arguments& args);
int RunSetIp(const Arguments& args);
int RunLog(const Arguments& args);
int RunVersion(const Arguments& args);

}  // namespace brivex_cli
