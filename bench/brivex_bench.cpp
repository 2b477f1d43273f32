// Latency of one on-demand exchange and the regularity of repetitive polling, against a
// simulated module on loopback, side by side with libmodbus against its own server
// thread on loopback. Prints one table.
//
//   brivex_bench [--samples N] [--cycles-10ms N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "bench_stats.h"
#include "brivex_sim/simulated_module.h"
#include "modbus_compare.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Summary;

// The host side: the data callback stamps its arrival and wakes the waiting thread.
class Host {
 public:
  static void OnData(void* user, const RegisterImage*, ComID) {
    const Clock::time_point now = Clock::now();
    auto* host = static_cast<Host*>(user);
    std::lock_guard lock(host->mutex_);
    host->last_ = now;
    ++host->calls_;
    if (host->recording_) host->stamps_.push_back(now);
    // Only the callback a waiter waits for wakes it: a wake-up per polling cycle would
    // put a cross-thread hop of the benchmark itself into every measured cycle.
    if (host->calls_ > host->wait_after_ ||
        (host->recording_ && host->stamps_.size() >= host->wanted_stamps_)) {
      host->changed_.notify_all();
    }
  }
  static void OnState(void* user, int32_t state, ComID) {
    auto* host = static_cast<Host*>(user);
    std::lock_guard lock(host->mutex_);
    host->state_ = state;
    host->changed_.notify_all();
  }

  uint64_t Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits for the data callback that follows the first `after`; its arrival time.
  bool WaitCall(uint64_t after, Clock::time_point* when) {
    std::unique_lock lock(mutex_);
    wait_after_ = after;
    const bool came =
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_ > after; });
    wait_after_ = UINT64_MAX;
    if (!came) return false;
    *when = last_;
    return true;
  }
  bool WaitOpened() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return state_ == 1; });
  }
  void StartRecording(size_t expected) {
    std::lock_guard lock(mutex_);
    stamps_.clear();
    stamps_.reserve(expected + 16);
    recording_ = true;
  }
  // Waits until `count` callbacks have been recorded (or the time ran out).
  std::vector<Clock::time_point> Recorded(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    wanted_stamps_ = count;
    changed_.wait_for(lock, timeout, [&] { return stamps_.size() >= count; });
    wanted_stamps_ = SIZE_MAX;
    recording_ = false;
    return stamps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t calls_ = 0;
  Clock::time_point last_;
  int32_t state_ = 0;
  bool recording_ = false;
  uint64_t wait_after_ = UINT64_MAX;  // WaitCall's threshold while it waits
  size_t wanted_stamps_ = SIZE_MAX;   // Recorded's count while it waits
  std::vector<Clock::time_point> stamps_;
};

std::string RandomLoopbackAddress(std::mt19937& rng) {
  std::uniform_int_distribution<int> part(0, 255), host(2, 254);
  return "127." + std::to_string(part(rng)) + "." + std::to_string(part(rng)) + "." +
         std::to_string(host(rng));
}

std::unique_ptr<brivex::sim::SimulatedModule> StartModule(std::mt19937& rng) {
  std::string error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    brivex::sim::Options options;
    options.address = RandomLoopbackAddress(rng);
    auto module = std::make_unique<brivex::sim::SimulatedModule>(options);
    if (module->Start(&error)) return module;
  }
  std::fprintf(stderr, "no loopback address for the simulated module: %s\n", error.c_str());
  return nullptr;
}

// One on-demand exchange: marks, send, and the time to the data callback, in us.
bool TimeExchange(Host& host, ComID id, bool all_registers, double* us) {
  if (all_registers ? !_Brivex_Read_AllRegister(id) : !_Brivex_Read_TCPTIMEOUT(id)) return false;
  const uint64_t before = host.Calls();
  const Clock::time_point start = Clock::now();
  if (!_Brivex_SendData_MAINPORT(id)) return false;
  Clock::time_point done;
  if (!host.WaitCall(before, &done)) return false;
  *us = std::chrono::duration<double, std::micro>(done - start).count();
  return true;
}

// The module's own share of the latency: a blocking client on a plain socket sends the
// same request frame and reads the whole answer.
class RawClient {
 public:
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(brivex::sim::kMainPort);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Reads TCPTIMEOUT: the 9-byte request, the 10-byte answer.
  bool TimeRead(double* us) {
    static const uint8_t kRequest[] = {0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x14, 0xEB, 0xDD};
    uint8_t answer[64];
    const Clock::time_point start = Clock::now();
    if (send(fd_, kRequest, sizeof kRequest, MSG_NOSIGNAL) != sizeof kRequest) return false;
    size_t got = 0;
    while (got < 10) {
      const ssize_t n = recv(fd_, answer + got, sizeof answer - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    *us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return true;
  }

 private:
  int fd_ = -1;
};

struct PollingResult {
  int period_ms = 0;
  size_t cycles = 0;
  Summary error;  // |interval - period|, us
  std::vector<double> errors;
  double drift_us = 0;    // move of the schedule along the tick grid over the run
  long merged_ticks = 0;  // ticks of the run that started no cycle of their own
};

// The statistics of a run of callback stamps at `period_ms`, its first `skip` left out.
bool AnalysePeriods(std::vector<Clock::time_point> stamps, int period_ms, size_t skip,
                    PollingResult* result) {
  if (stamps.size() < skip + 2) return false;
  stamps.erase(stamps.begin(), stamps.begin() + static_cast<long>(skip));
  std::vector<double> errors;
  const double period_us = period_ms * 1000.0;
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double interval =
        std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count();
    errors.push_back(std::fabs(interval - period_us));
  }
  // Each callback's place on the tick grid that starts at the first one: the tick it
  // belongs to, and how far from that tick it came. Ticks that started no cycle show as
  // skipped grid places. A drifting schedule moves every callback along the grid, the
  // earliest ones included, while a stall of the machine only delays some: the drift is
  // how far the earliest tenth moved between the first and the last tenth of the run.
  std::vector<double> offsets;
  long last_tick = 0;
  for (const Clock::time_point& stamp : stamps) {
    const double since = std::chrono::duration<double, std::micro>(stamp - stamps.front()).count();
    last_tick = std::lround(since / period_us);
    offsets.push_back(since - static_cast<double>(last_tick) * period_us);
  }
  const auto window = static_cast<long>(std::max<size_t>(1, offsets.size() / 10));
  const double head = bench::Percentile({offsets.begin(), offsets.begin() + window}, 0.1);
  const double tail = bench::Percentile({offsets.end() - window, offsets.end()}, 0.1);
  result->period_ms = period_ms;
  result->cycles = stamps.size() - 1;
  result->error = bench::Summarize(errors);
  result->errors = std::move(errors);
  result->drift_us = tail - head;
  result->merged_ticks = last_tick - static_cast<long>(result->cycles);
  return true;
}

bool MeasurePolling(Host& host, ComID id, int period_ms, size_t cycles, PollingResult* result) {
  if (!_Brivex_RepetitiveAskSetTime(period_ms, id)) return false;
  host.StartRecording(cycles + 1);
  if (!_Brivex_RepetitiveAskStart(id)) return false;
  // The first cycle follows the start at once and the second may take a tick left over
  // from before: the measure begins at the third callback.
  const size_t skip = 2;
  const auto timeout = std::chrono::milliseconds(period_ms) * static_cast<long>(cycles + skip) * 2 +
                       std::chrono::seconds(5);
  std::vector<Clock::time_point> stamps = host.Recorded(cycles + skip + 1, timeout);
  _Brivex_RepetitiveAskStop(id);
  return AnalysePeriods(std::move(stamps), period_ms, skip, result);
}

// What this machine itself allows a polling cycle, with no library code and no TCP: a
// periodic kernel timer wakes one thread, which wakes a second through a pipe, which
// wakes a third that takes the stamp. These are the wake-ups of a library cycle (the
// repetitive sender, the module, the event thread that calls the host).
bool MeasureReferenceChain(int period_ms, size_t cycles, PollingResult* result) {
  const size_t count = cycles + 1;
  int first[2] = {-1, -1}, second[2] = {-1, -1};
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer < 0 || pipe2(first, O_CLOEXEC) != 0 || pipe2(second, O_CLOEXEC) != 0) {
    for (int fd : {timer, first[0], first[1], second[0], second[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  std::vector<Clock::time_point> stamps;
  stamps.reserve(count);
  // Each loop ends after `count` wake-ups, or when the pipe before it is closed.
  std::thread last([&] {
    char byte = 0;
    for (size_t i = 0; i < count && read(second[0], &byte, 1) == 1; ++i) {
      stamps.push_back(Clock::now());
    }
  });
  std::thread middle([&] {
    char byte = 0;
    for (size_t i = 0; i < count && read(first[0], &byte, 1) == 1; ++i) {
      if (write(second[1], &byte, 1) != 1) break;
    }
    close(second[1]);
  });
  itimerspec schedule{};
  schedule.it_interval.tv_sec = period_ms / 1000;
  schedule.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
  schedule.it_value = schedule.it_interval;
  if (timerfd_settime(timer, 0, &schedule, nullptr) == 0) {
    for (size_t i = 0; i < count; ++i) {
      uint64_t expirations = 0;
      const char byte = 1;
      if (read(timer, &expirations, sizeof expirations) != sizeof expirations ||
          write(first[1], &byte, 1) != 1) {
        break;
      }
    }
  }
  close(first[1]);
  middle.join();
  last.join();
  for (int fd : {timer, first[0], second[0]}) close(fd);
  return AnalysePeriods(std::move(stamps), period_ms, 0, result);
}

void PrintLatencyRow(const char* what, const Summary& s) {
  std::printf("  %-34s %10.1f %10.1f %10.1f\n", what, s.median, s.p99, s.max);
}

void PrintRatioRow(const char* what, const Summary& ours, const Summary& theirs) {
  std::printf("  %-34s %10.2f %10.2f %10.2f\n", what, ours.median / theirs.median,
              ours.p99 / theirs.p99, ours.max / theirs.max);
}

int ArgValue(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = ArgValue(argc, argv, "--samples", 2000);
  const int cycles_10ms = ArgValue(argc, argv, "--cycles-10ms", 2000);
  std::mt19937 rng{std::random_device{}()};

  auto module = StartModule(rng);
  if (!module) return 1;
  int32_t ip[4] = {};
  std::sscanf(module->Address().c_str(), "%d.%d.%d.%d", &ip[0], &ip[1], &ip[2], &ip[3]);
  Host host;
  ComID id = nullptr;
  if (!_Brivex_OpenConnection_MAINPORT(ip, &Host::OnData, &host, &Host::OnState, &host, &id) ||
      !host.WaitOpened()) {
    std::fprintf(stderr, "cannot open the simulated module at %s\n", module->Address().c_str());
    return 1;
  }
  std::unique_ptr<bench::ModbusPeer> modbus = bench::StartModbusPeer(RandomLoopbackAddress(rng));

  // Blocks of each kind in turn, so that the load of the machine falls on both alike.
  constexpr int kBlocks = 10;
  const int per_block = std::max(1, samples / kBlocks);
  RawClient raw;
  const bool raw_connected = raw.Connect(module->Address());
  std::vector<double> ours_one, ours_all, theirs_one, theirs_many, raw_one;
  for (int warm = 0; warm < 100; ++warm) {
    double us = 0;
    TimeExchange(host, id, false, &us);
    if (modbus) modbus->TimeRead(1, &us);
  }
  for (int block = 0; block < kBlocks; ++block) {
    for (int kind = 0; kind < 5; ++kind) {
      for (int i = 0; i < per_block; ++i) {
        double us = 0;
        bool ok = false;
        switch (kind) {
          case 0:
            ok = TimeExchange(host, id, false, &us);
            if (ok) ours_one.push_back(us);
            break;
          case 1:
            ok = TimeExchange(host, id, true, &us);
            if (ok) ours_all.push_back(us);
            break;
          case 2:
            ok = modbus && modbus->TimeRead(1, &us);
            if (ok) theirs_one.push_back(us);
            break;
          case 3:
            ok = modbus && modbus->TimeRead(84, &us);
            if (ok) theirs_many.push_back(us);
            break;
          default:
            ok = raw_connected && raw.TimeRead(&us);
            if (ok) raw_one.push_back(us);
            break;
        }
        if (!ok && kind < 2) {
          std::fprintf(stderr, "exchange failed: %s\n", "see the error log");
          return 1;
        }
      }
    }
  }

  _Brivex_Read_INPUTS(true, id);
  std::vector<PollingResult> polling;
  const std::pair<int, int> runs[] = {{100, 100}, {10, cycles_10ms}, {1, 5000}};
  for (auto [period, cycles] : runs) {
    PollingResult result;
    if (MeasurePolling(host, id, period, static_cast<size_t>(cycles), &result)) {
      polling.push_back(result);
    } else {
      std::fprintf(stderr, "polling at %d ms did not complete\n", period);
    }
  }
  // The library's 10 ms polling against the machine's own floor, in interleaved blocks so
  // that the bursts of load of this machine fall on both alike.
  std::vector<double> block_errors, reference_errors;
  for (int block = 0; block < kBlocks; ++block) {
    const auto cycles = static_cast<size_t>(std::max(2, cycles_10ms / kBlocks));
    PollingResult ours, reference;
    if (MeasurePolling(host, id, 10, cycles, &ours)) {
      block_errors.insert(block_errors.end(), ours.errors.begin(), ours.errors.end());
    }
    if (MeasureReferenceChain(10, cycles, &reference)) {
      reference_errors.insert(reference_errors.end(), reference.errors.begin(),
                              reference.errors.end());
    }
  }
  _Brivex_CloseConnection(&id);

  std::printf("Brivex request latency and polling, simulated module %s, %s\n",
              module->Address().c_str(),
              modbus ? "libmodbus server thread on loopback" : "libmodbus comparison not built");
  std::printf("\n  %-34s %10s %10s %10s\n", "Latency, send to callback (us)", "median", "p99",
              "max");
  const Summary o1 = bench::Summarize(ours_one), oa = bench::Summarize(ours_all);
  PrintLatencyRow("brivex, 1 register (TCPTIMEOUT)", o1);
  if (!theirs_one.empty()) {
    const Summary t1 = bench::Summarize(theirs_one);
    PrintLatencyRow("libmodbus, 1 holding register", t1);
    PrintRatioRow("ratio brivex / libmodbus", o1, t1);
  }
  PrintLatencyRow("brivex, all 34 registers", oa);
  if (!theirs_many.empty()) {
    const Summary tm = bench::Summarize(theirs_many);
    PrintLatencyRow("libmodbus, 84 holding registers", tm);
    PrintRatioRow("ratio brivex / libmodbus", oa, tm);
  }
  if (!raw_one.empty()) {
    PrintLatencyRow("plain socket, 1 register, same module", bench::Summarize(raw_one));
  }
  std::printf("  (%zu samples per row, in %d interleaved blocks)\n", ours_one.size(), kBlocks);

  std::printf("\n  %-12s %8s %12s %12s %12s %12s %8s\n", "Polling", "cycles", "|err| med us",
              "|err| p99 us", "|err| max us", "drift us", "merged");
  for (const PollingResult& r : polling) {
    std::printf("  %-12s %8zu %12.1f %12.1f %12.1f %12.1f %8ld\n",
                (std::to_string(r.period_ms) + " ms").c_str(), r.cycles, r.error.median,
                r.error.p99, r.error.max, r.drift_us, r.merged_ticks);
  }
  if (!block_errors.empty() && !reference_errors.empty()) {
    const Summary ours = bench::Summarize(block_errors);
    const Summary reference = bench::Summarize(reference_errors);
    std::printf("\n  %-34s %10s %10s %10s\n", "10 ms polling, |err| (us)", "median", "p99", "max");
    PrintLatencyRow("brivex", ours);
    PrintLatencyRow("reference chain, no library", reference);
    PrintRatioRow("ratio brivex / reference", ours, reference);
    std::printf(
        "  (%zu intervals per row, in %d interleaved blocks; the reference is a kernel\n"
        "   timer and three threads woken in a chain, as in one polling cycle)\n",
        block_errors.size(), kBlocks);
  }
  return 0;
}
