// The library's side of the scale benchmark: one main-port connection per brivex-sim module,
// INPUTS marked repetitive and polled by the library's own repetitive polling.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Brivex_DLLInterface.h"
#include "scale_process.h"
#include "scale_side.h"

namespace bench {
namespace {

// Starts simulator processes on a block of loopback addresses, opens one connection to each module
// they announce, and records when data arrives. The library's callbacks write into the Connection
// passed to them as user pointer, and the benchmark collects the stamps in Close. The calls must
// come in the order StartServers, Open, StartPolling, Close, as each builds on the state left by
// the one before.
constexpr int kStateConnected = 1;

// Shared between the library's callbacks and the benchmark's thread: the mutex guards the stamps,
// and the two counters are atomic. The library holds its address, so it must not move or go away
// while the handle is open.
struct Connection {
  int32_t ip[4] = {};
  ComID id = nullptr;
  std::atomic<int32_t> state{0};
  std::atomic<long> drops{0};  // state changes away from connected
  std::mutex mutex;
  Stamps stamps;  // never grows past the capacity reserved before the polling
};

void OnData(void* user, const RegisterImage*, ComID) {
  // Taken before the lock, so that waiting for the mutex doesn't shift the stamp.
  const Clock::time_point now = Clock::now();
  auto* c = static_cast<Connection*>(user);
  std::lock_guard lock(c->mutex);
  // Stamps beyond the reserve are dropped, so the vector never reallocates inside a callback.
  if (c->stamps.size() < c->stamps.capacity()) c->stamps.push_back(now);
}

void OnState(void* user, int32_t state, ComID) {
  auto* c = static_cast<Connection*>(user);
  // The exchange returns the old state in one step, so only a change from connected to something
  // else counts. The states 1, 0, 0, 1, 0 make two drops.
  if (c->state.exchange(state) == kStateConnected && state != kStateConnected) ++c->drops;
}

std::string LastError() {
  char text[512];
  // Carries the buffer size into the call and the length of the text out of it.
  int32_t length = sizeof text;
  _Brivex_GetLastError(text, &length);
  std::string error(text, static_cast<size_t>(length));
  const size_t tab = error.find('\t');
  return tab == std::string::npos ? error : error.substr(0, tab);
}

class LibrarySide : public ScaleSide {
 public:
  LibrarySide(std::mt19937& rng, int threads) : rng_(rng), threads_(threads < 1 ? 1 : threads) {}
  ~LibrarySide() override {
    Close();
    StopServers();
  }

  const char* Name() const override { return "library"; }

  std::string Describe(int per_process) const override {
    return "brivex-sim, at most " + std::to_string(per_process) +
           " modules per process, served by one thread (--threads 1); opened from " +
           std::to_string(threads_) + (threads_ == 1 ? " host thread" : " host threads");
  }

  bool StartServers(int n, int per_process, std::string* why) override {
    StopServers();
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Another test of this machine may hold an address of the block: another block then.
      const uint32_t base = RandomLoopbackBlock(rng_, static_cast<uint32_t>(n));
      bool started = true;
      // With 1000 modules and 128 per process this starts 8 processes, the last with the remaining
      // 104. A full process gets 10000 + 20 * 128 = 12560 ms to become ready.
      for (int first = 0; first < n && started; first += per_process) {
        const int count = std::min(per_process, n - first);
        const std::vector<std::string> argv = {BRIVEX_SIM_PROGRAM, "--address",
                                               LoopbackText(base + static_cast<uint32_t>(first)),
                                               "--count", std::to_string(count),
                                               // One thread for all, like the baseline's
                                               // server: no thread wake-up per module.
                                               "--threads", "1"};
        started =
            servers_.Add().Start(argv, count, std::chrono::milliseconds(10000 + 20 * count), why);
      }
      if (started) return true;
      // Ends the processes of this attempt that did start, so that the next one begins with an
      // empty group.
      servers_.Stop();
    }
    return false;
  }

  int Open(int n, std::string* why) override {
    std::vector<std::array<int32_t, 4>> addresses;
    for (int k = 0; k < servers_.Size(); ++k) {
      for (const std::string& line : servers_.At(k).ReadyLines()) {
        std::array<int32_t, 4> ip{};
        if (std::sscanf(line.c_str(), "ready %d.%d.%d.%d", &ip[0], &ip[1], &ip[2], &ip[3]) == 4) {
          addresses.push_back(ip);
        }
      }
    }
    if (static_cast<int>(addresses.size()) < n) {
      *why = "the simulators serve " + std::to_string(addresses.size()) + " modules";
      return 0;
    }
    connections_.clear();
    for (int k = 0; k < n; ++k) connections_.push_back(std::make_unique<Connection>());
    for (int k = 0; k < n; ++k) {
      Connection& c = *connections_[static_cast<size_t>(k)];
      std::copy(addresses[static_cast<size_t>(k)].begin(), addresses[static_cast<size_t>(k)].end(),
                c.ip);
    }
    // Connection k is opened by thread k % T, the threads side by side: the library puts
    // the connections of one host thread on one loop, and spreads the threads over loops.
    // The threads are new for each N, so the loops they join are those with the fewest
    // live opening threads once there is one per core.
    const int threads = std::min(threads_, n);
    std::vector<int> failed_at(static_cast<size_t>(threads), -1);
    std::vector<std::string> errors(static_cast<size_t>(threads));
    auto open_share = [&](int t) {
      for (int k = t; k < n; k += threads) {
        Connection& c = *connections_[static_cast<size_t>(k)];
        if (!_Brivex_OpenConnection_MAINPORT(c.ip, &OnData, &c, &OnState, &c, &c.id)) {
          failed_at[static_cast<size_t>(t)] = k;
          errors[static_cast<size_t>(t)] = LastError();
          _Brivex_CloseConnection(&c.id);  // in case a refused open left a handle behind
          return;
        }
      }
    };
    if (threads == 1) {
      open_share(0);
    } else {
      std::vector<std::thread> openers;
      for (int t = 0; t < threads; ++t) openers.emplace_back(open_share, t);
      for (std::thread& opener : openers) opener.join();
    }
    int first_failure = n;
    for (int t = 0; t < threads; ++t) {
      const int k = failed_at[static_cast<size_t>(t)];
      if (k >= 0 && k < first_failure) {
        first_failure = k;
        *why = "open " + std::to_string(k + 1) + " failed: " + errors[static_cast<size_t>(t)];
      }
    }
    if (first_failure < n) {
      // Close the ones opened (a thread may have gone on past the first failure).
      for (auto& c : connections_) _Brivex_CloseConnection(&c->id);
      connections_.clear();
      return first_failure;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(10000 + 10 * n);
    int connected = 0;
    while (Clock::now() < deadline) {
      connected = 0;
      for (const auto& c : connections_) connected += c->state == kStateConnected ? 1 : 0;
      if (connected == n) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    *why = std::to_string(n - connected) + " connections did not report connected in time";
    return connected;
  }

  void StartPolling(int period_ms, size_t capacity) override {
    for (auto& c : connections_) {
      std::lock_guard lock(c->mutex);
      c->stamps.reserve(capacity);
      // State changes during the opening don't count as failures of the polling.
      c->drops = 0;
    }
    for (auto& c : connections_) {
      _Brivex_Read_INPUTS(true, c->id);
      _Brivex_RepetitiveAskSetTime(period_ms, c->id);
    }
    // Started in a loop of its own, once every connection is set up, so that the starts lie close
    // together.
    for (auto& c : connections_) _Brivex_RepetitiveAskStart(c->id);
  }

  long Failures() const override {
    long sum = 0;
    for (const auto& c : connections_) sum += c->drops;
    return sum;
  }

  // Stops all polling before closing the first handle. With no connections left it returns an
  // empty list, so the destructor may call it again.
  std::vector<Stamps> Close() override {
    for (auto& c : connections_) _Brivex_RepetitiveAskStop(c->id);
    for (auto& c : connections_) _Brivex_CloseConnection(&c->id);
    std::vector<Stamps> stamps;
    for (auto& c : connections_) {
      std::lock_guard lock(c->mutex);
      stamps.push_back(std::move(c->stamps));
    }
    // Only after the handles are closed, as the callbacks use these objects.
    connections_.clear();
    return stamps;
  }

  int ServerProcesses() const override { return servers_.Size(); }
  double ServerCpuSeconds() const override { return servers_.CpuSeconds(); }
  void StopServers() override { servers_.Stop(); }

 private:
  std::mt19937& rng_;
  int threads_;  // host threads that open the connections
  ChildGroup servers_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace

std::unique_ptr<ScaleSide> MakeLibrarySide(std::mt19937& rng, int threads) {
  return std::make_unique<LibrarySide>(rng, threads);
}

}  // namespace bench
