/*
 * Forks server programs, waits on a pipe for their ready lines, and reads CPU time, memory and
 * load figures from /proc and getrusage. A ChildProcess holds one child at a time in pid_ and
 * out_: Start sets both, and Stop or a successful Wait reaps the child and puts both back to -1.
 * The child's figures read as 0 from then on, so they have to be sampled before it is stopped. CPU
 * times are running totals: the cost of a measurement is the difference of two samples.
 */
#include "scale_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

bool ChildProcess::Start(const std::vector<std::string>& argv, int ready_lines,
                         std::chrono::milliseconds timeout, std::string* why,
                         const std::string& error_log) {
  Stop();
  ready_.clear();
  int log_fd = -1;
  if (!error_log.empty()) {
    log_fd = open(error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      *why = error_log + ": " + std::strerror(errno);
      return false;
    }
  }
  int pipe_fds[2];
  // Close-on-exec keeps these descriptors out of every program started later; the copy dup2 puts
  // on the child's stdout does not inherit the flag and survives execv.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    if (log_fd >= 0) close(log_fd);
    return false;
  }
  // Built before the fork: the child of a threaded process may only make async-signal-safe
  // calls until it runs the program.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The server ends with the benchmark even when the benchmark is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  // While this process held a write end, read would never report end of file for a child that
  // exits early.
  close(pipe_fds[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    close(pipe_fds[0]);
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  out_ = pipe_fds[0];

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string pending;
  while (static_cast<int>(ready_.size()) < ready_lines) {
    // Recomputed on each pass, so the timeout bounds the whole wait and not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      *why = argv[0] + " was not ready within " + std::to_string(timeout.count()) + " ms";
      Stop();
      return false;
    }
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      *why = argv[0] + " ended before it was ready";
      Stop();
      return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("ready", 0) == 0) ready_.push_back(line);
    }
  }
  return true;
}

double ChildProcess::CpuSeconds() const {
  if (pid_ <= 0) return 0;
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces: the fields are counted from its closing one.
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first word read is field 3, the process
  // state, which is why k starts at 3.
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14 || k == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ChildProcess::RssKib() const {
  if (pid_ <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) return value;
  }
  return 0;
}

bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (long i = 0; i <= limit.count() / 10 + 1; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Once reaped, the pid may be given to another process, so Stop must not signal it any more.
      pid_ = -1;
      if (out_ >= 0) close(out_);
      out_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ChildProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      // Can block without a limit of its own, since SIGKILL cannot be caught or ignored.
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
}

double ChildGroup::CpuSeconds() const {
  double sum = 0;
  for (const auto& child : children_) sum += child->CpuSeconds();
  return sum;
}

SelfUsage SampleSelf() {
  malloc_trim(0);
  SelfUsage usage;
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) usage.rss_kib = value;
    if (key == "Threads:" && status >> value) usage.threads = value;
  }
  std::error_code error;
  // The count includes the descriptors open for the sampling itself, `status` and the listed
  // directory; they are the same in each sample and cancel out in a difference.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++usage.descriptors;
  }
  return usage;
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double MachineBusySeconds() {
  std::ifstream file("/proc/stat");
  std::string label;
  file >> label;  // "cpu": the sum over all CPUs
  double ticks = 0;
  // The columns are user, nice, system, idle, iowait, irq, softirq and steal. The guest times
  // after them are already contained in user and nice. With 100 0 50 900 30 0 5 0 the sum is 155
  // ticks, or 1.55 s at 100 ticks per second.
  for (int k = 0; k < 8; ++k) {
    double value = 0;
    if (!(file >> value)) break;
    if (k != 3 && k != 4) ticks += value;  // all but idle and iowait
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
