// The baseline of the scale benchmark, what a host might write without the library: one
// thread per libmodbus connection, each reading one holding register on an absolute
// schedule (clock_nanosleep to the next tick), against scale_modbus_server processes.
#include <fcntl.h>
#include <modbus.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "scale_process.h"
#include "scale_side.h"

namespace bench {
namespace {

constexpr int kPort = 1502;
constexpr long kNanosPerSecond = 1000000000L;
// A server outlives no run: it is ended by its pid, or with the benchmark, well before.
constexpr int kServerLifetimeSeconds = 3600;

struct Connection {
  modbus_t* ctx = nullptr;
  std::thread thread;
  std::atomic<long> failures{0};
  Stamps stamps;  // the thread's; read once it has been joined
};

void AddNanos(timespec* t, long nanos) {
  t->tv_nsec += nanos % kNanosPerSecond;
  t->tv_sec += nanos / kNanosPerSecond + t->tv_nsec / kNanosPerSecond;
  t->tv_nsec %= kNanosPerSecond;
}

long NanosBetween(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * kNanosPerSecond + (to.tv_nsec - from.tv_nsec);
}

class ModbusSide : public ScaleSide {
 public:
  explicit ModbusSide(std::mt19937& rng) : rng_(rng) {}
  ~ModbusSide() override {
    Close();
    StopServers();
  }

  const char* Name() const override { return "baseline"; }

  std::string Describe(int per_process) const override {
    return "libmodbus, one thread per connection; scale_modbus_server (libmodbus, one thread), "
           "at most " +
           std::to_string(per_process) + " connections per process";
  }

  bool StartServers(int n, int per_process, std::string* why) override {
    StopServers();
    endpoints_.clear();
    for (int first = 0; first < n; first += per_process) {
      bool started = false;
      for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        const std::string address = LoopbackText(RandomLoopbackBlock(rng_, 1));
        const std::vector<std::string> argv = {SCALE_MODBUS_SERVER_PROGRAM, address,
                                               std::to_string(kPort),
                                               std::to_string(kServerLifetimeSeconds)};
        started = servers_.Add().Start(argv, 1, std::chrono::milliseconds(5000), why);
        if (started) endpoints_.push_back(address);
      }
      if (!started) {
        StopServers();
        return false;
      }
    }
    return true;
  }

  int Open(int n, std::string* why) override {
    if (endpoints_.empty()) {
      *why = "no server";
      return 0;
    }
    Close();
    for (int k = 0; k < n; ++k) {
      // libmodbus waits in select(), whose descriptor sets end at FD_SETSIZE, already
      // while it connects: the socket takes the lowest free descriptor, so look at that
      // first (the opening runs on this thread alone).
      const int next_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (next_fd >= 0) close(next_fd);
      if (next_fd >= FD_SETSIZE) {
        *why = "connection " + std::to_string(k + 1) + " would get descriptor " +
               std::to_string(next_fd) + ", beyond what libmodbus's select() can wait on (" +
               std::to_string(FD_SETSIZE) + ")";
        return k;
      }
      auto c = std::make_unique<Connection>();
      const std::string& address = endpoints_[static_cast<size_t>(k) % endpoints_.size()];
      c->ctx = modbus_new_tcp(address.c_str(), kPort);
      if (c->ctx == nullptr || modbus_connect(c->ctx) != 0) {
        *why = "connection " + std::to_string(k + 1) + ": " + modbus_strerror(errno);
        if (c->ctx != nullptr) modbus_free(c->ctx);
        return k;
      }
      Connection* raw = c.get();
      connections_.push_back(std::move(c));
      try {
        raw->thread = std::thread([this, raw] { Poll(*raw); });
      } catch (const std::system_error& e) {
        *why = "thread " + std::to_string(k + 1) + ": " + e.what();
        return k;
      }
    }
    return n;
  }

  void StartPolling(int period_ms, size_t capacity) override {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->stamps.reserve(capacity);
    period_ns_ = period_ms * 1000000L;
    // Each loop also ends on its own, at twice the time its stamps were reserved for.
    max_cycles_ = static_cast<long>(capacity) * 2;
    go_ = true;
    changed_.notify_all();
  }

  long Failures() const override {
    long sum = 0;
    for (const auto& c : connections_) sum += c->failures;
    return sum;
  }

  std::vector<Stamps> Close() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    std::vector<Stamps> stamps;
    for (auto& c : connections_) {
      if (c->thread.joinable()) c->thread.join();
      stamps.push_back(std::move(c->stamps));
      modbus_close(c->ctx);
      modbus_free(c->ctx);
    }
    connections_.clear();
    std::lock_guard lock(mutex_);
    go_ = false;
    stop_ = false;
    return stamps;
  }

  int ServerProcesses() const override { return servers_.Size(); }
  double ServerCpuSeconds() const override { return servers_.CpuSeconds(); }
  void StopServers() override { servers_.Stop(); }

 private:
  void Poll(Connection& c) {
    long period_ns = 0, max_cycles = 0;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::minutes(10), [&] { return go_ || stop_; }) ||
          stop_) {
        return;
      }
      period_ns = period_ns_;
      max_cycles = max_cycles_;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long cycle = 0; cycle < max_cycles && !stop_; ++cycle) {
      AddNanos(&next, period_ns);
      for (int i = 0;
           i < 8 && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR; ++i) {
      }
      uint16_t value = 0;
      if (modbus_read_registers(c.ctx, 0, 1, &value) == 1) {
        if (c.stamps.size() < c.stamps.capacity()) c.stamps.push_back(Clock::now());
      } else {
        ++c.failures;
        if (errno == ECONNRESET || errno == EPIPE || errno == EBADF) return;  // connection gone
      }
      // A cycle that overran whole periods skips their ticks instead of sending a burst.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long late = NanosBetween(next, now);
      if (late >= period_ns) AddNanos(&next, late / period_ns * period_ns);
    }
  }

  std::mt19937& rng_;
  ChildGroup servers_;
  std::vector<std::string> endpoints_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool go_ = false;
  // Set under mutex_ for the waiters, read without it by every polling loop.
  std::atomic<bool> stop_{false};
  long period_ns_ = 0;
  long max_cycles_ = 0;
};

}  // namespace

std::unique_ptr<ScaleSide> MakeModbusSide(std::mt19937& rng) {
  return std::make_unique<ModbusSide>(rng);
}

}  // namespace bench
