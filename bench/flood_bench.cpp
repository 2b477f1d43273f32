// Containment of a flooding module: the worst callback gap of a healthy connection polled
// every 20 ms, while a second connection is quiet, and while its module floods (1 MiB of
// zeros after an answer, or a stream of unasked frames every other one damaged). Blocks
// of the three kinds run in turn, so that the load of the machine falls on all alike.
// Prints the worst gap of each kind and the ratio flooded / quiet.
//
//   brivex_flood_bench [--rounds N] [--block-ms N]
#include <algorithm>
#include <chrono>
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
#include "brivex_sim/simulated_module.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPeriodMs = 20;

class Host {
 public:
  static void OnData(void* user, const RegisterImage*, ComID) {
    auto* host = static_cast<Host*>(user);
    std::lock_guard lock(host->mutex_);
    ++host->calls_;
    if (host->recording_) host->stamps_.push_back(Clock::now());
    host->changed_.notify_all();
  }
  static void OnState(void* user, int32_t state, ComID) {
    auto* host = static_cast<Host*>(user);
    std::lock_guard lock(host->mutex_);
    host->state_ = state;
    host->changed_.notify_all();
  }
  bool WaitState(int32_t state, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return state_ == state; });
  }
  void Record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    if (on) stamps_.clear();
  }
  // The largest gap between two recorded callbacks, ms.
  double WorstGapMs() {
    std::lock_guard lock(mutex_);
    double worst = 0;
    for (size_t i = 1; i < stamps_.size(); ++i) {
      worst = std::max(
          worst, std::chrono::duration<double, std::milli>(stamps_[i] - stamps_[i - 1]).count());
    }
    return worst;
  }
  uint64_t Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t calls_ = 0;
  int32_t state_ = 0;
  bool recording_ = false;
  std::vector<Clock::time_point> stamps_;
};

std::unique_ptr<brivex::sim::SimulatedModule> StartModule(std::mt19937& rng) {
  std::uniform_int_distribution<int> part(0, 255), host(2, 254);
  std::string error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    brivex::sim::Options options;
    options.address = "127." + std::to_string(part(rng)) + "." + std::to_string(part(rng)) + "." +
                      std::to_string(host(rng));
    auto module = std::make_unique<brivex::sim::SimulatedModule>(options);
    if (module->Start(&error)) return module;
  }
  std::fprintf(stderr, "no loopback address for a simulated module: %s\n", error.c_str());
  return nullptr;
}

bool Open(const brivex::sim::SimulatedModule& module, Host& host, ComID* id) {
  int32_t ip[4] = {};
  std::sscanf(module.Address().c_str(), "%d.%d.%d.%d", &ip[0], &ip[1], &ip[2], &ip[3]);
  return _Brivex_OpenConnection_MAINPORT(ip, &Host::OnData, &host, &Host::OnState, &host, id) &&
         host.WaitState(1, milliseconds(5000));
}

enum class Flood { None, Zeros, DamagedFrames };

// One block: the healthy connection's worst gap while the other does `flood`.
double Block(Host& healthy, brivex::sim::SimulatedModule& flooder, Flood flood, int block_ms,
             int* drops) {
  brivex::sim::Faults faults;
  if (flood == Flood::Zeros) faults.flood_bytes = 1 << 20;
  if (flood == Flood::DamagedFrames) faults.flood_frames = 20000;
  flooder.SetFaults(faults);
  healthy.Record(true);
  const Clock::time_point end = Clock::now() + milliseconds(block_ms);
  while (Clock::now() < end) {
    // Each round opens the flooder's connection, asks one register and lets the flood
    // that follows the answer run until the connection is dropped or a second passes.
    Host host;
    ComID id = nullptr;
    if (!Open(flooder, host, &id)) break;
    const Clock::time_point round_end = std::min(end, Clock::now() + milliseconds(1000));
    while (Clock::now() < round_end) {
      _Brivex_Read_TCPTIMEOUT(id);
      _Brivex_SendData_MAINPORT(id);
      if (host.WaitState(0, milliseconds(50))) {
        ++*drops;
        break;
      }
    }
    _Brivex_CloseConnection(&id);
  }
  healthy.Record(false);
  return healthy.WorstGapMs();
}

int ArgValue(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = ArgValue(argc, argv, "--rounds", 3);
  const int block_ms = ArgValue(argc, argv, "--block-ms", 3000);
  std::mt19937 rng{std::random_device{}()};
  auto healthy_module = StartModule(rng);
  auto flood_module = StartModule(rng);
  if (!healthy_module || !flood_module) return 1;

  Host healthy;
  ComID healthy_id = nullptr;
  if (!Open(*healthy_module, healthy, &healthy_id)) {
    std::fprintf(stderr, "cannot open the healthy module\n");
    return 1;
  }
  _Brivex_Read_INPUTS(true, healthy_id);
  _Brivex_RepetitiveAskSetTime(kPeriodMs, healthy_id);
  _Brivex_RepetitiveAskStart(healthy_id);
  std::this_thread::sleep_for(milliseconds(200));

  double quiet = 0, zeros = 0, frames = 0;
  int zero_drops = 0, frame_drops = 0, none = 0;
  for (int round = 0; round < rounds; ++round) {
    quiet = std::max(quiet, Block(healthy, *flood_module, Flood::None, block_ms, &none));
    zeros = std::max(zeros, Block(healthy, *flood_module, Flood::Zeros, block_ms, &zero_drops));
    frames = std::max(frames,
                      Block(healthy, *flood_module, Flood::DamagedFrames, block_ms, &frame_drops));
  }
  _Brivex_RepetitiveAskStop(healthy_id);
  _Brivex_CloseConnection(&healthy_id);

  std::printf("Flood containment: worst callback gap of a connection polled every %d ms\n",
              kPeriodMs);
  std::printf("  %d rounds of %d ms blocks per kind\n\n", rounds, block_ms);
  std::printf("  %-56s %10s %8s\n", "the other connection", "worst, ms", "ratio");
  std::printf("  %-56s %10.1f %8.2f\n", "quiet", quiet, 1.0);
  std::printf("  %-56s %10.1f %8.2f   (%d drops)\n", "1 MiB of zeros after each answer", zeros,
              zeros / quiet, zero_drops);
  std::printf("  %-56s %10.1f %8.2f   (%d drops)\n",
              "20000 unasked frames after each answer, 1 in 2 damaged", frames, frames / quiet,
              frame_drops);
  return 0;
}
