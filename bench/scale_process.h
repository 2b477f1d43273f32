// The scale benchmark's processes: the server processes it starts (ended by their pid, and
// by the kernel when the benchmark itself dies), and what its own process costs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] with its standard output on a pipe and waits, at most `timeout`, until it
  // has printed `ready_lines` lines that start with "ready". False (and stopped) otherwise.
  // With `error_log`, its standard error is appended to that file instead of going to ours.
  bool Start(const std::vector<std::string>& argv, int ready_lines,
             std::chrono::milliseconds timeout, std::string* why,
             const std::string& error_log = "");
  const std::vector<std::string>& ReadyLines() const { return ready_; }
  pid_t pid() const { return pid_; }
  // User plus system time of the child so far.
  double CpuSeconds() const;
  // Its resident memory now (VmRSS), 0 when it is not running.
  long RssKib() const;
  // Waits, at most `limit`, for it to end by itself; true (and reaped) when it did.
  bool Wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL if it has not ended within 5 s; reaps it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::vector<std::string> ready_;
};

// A set of server processes that serve one side's connections together.
class ChildGroup {
 public:
  ChildProcess& Add() { return *children_.emplace_back(std::make_unique<ChildProcess>()); }
  int Size() const { return static_cast<int>(children_.size()); }
  const ChildProcess& At(int k) const { return *children_[static_cast<size_t>(k)]; }
  double CpuSeconds() const;
  void Stop() { children_.clear(); }

 private:
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

// This process now: resident memory, threads and open descriptors.
struct SelfUsage {
  long rss_kib = 0;
  long threads = 0;
  long descriptors = 0;
};
// Hands freed heap back to the system first, so that memory left over by an earlier
// measurement does not hide what the next one allocates.
SelfUsage SampleSelf();
// User plus system time of every thread of this process so far.
double SelfCpuSeconds();
// CPU time that every process of the machine has spent so far (/proc/stat): with this
// process's and its servers' taken off, what other users of the machine took meanwhile.
double MachineBusySeconds();
// The three load averages of /proc/loadavg.
std::string LoadAverage();

}  // namespace bench
