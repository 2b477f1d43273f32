// brivex_open_bench: how long a host takes to open many modules from a pool of threads
// when some addresses never answer the opening test. Simulated modules on loopback
// addresses of one /24, all served by one thread; the silent addresses have nothing
// behind them. Prints the wall time of all opens and the spread of the opens that
// succeeded.
//
//   brivex_open_bench [modules (200)] [threads (8)] [silent addresses among them (20)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "brivex_sim/simulated_module.h"

namespace {

using Clock = std::chrono::steady_clock;

void OnData(void*, const RegisterImage*, ComID) {}
void OnEvent(void*, int32_t, ComID) {}

struct Target {
  int32_t address[4] = {};
  bool live = false;
  bool opened = false;
  double took_ms = 0;
  ComID id = nullptr;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Argument(int argc, char** argv, int at, int fallback) {
  return argc > at ? std::atoi(argv[at]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = Argument(argc, argv, 1, 200);
  const int threads = Argument(argc, argv, 2, 8);
  const int silent = Argument(argc, argv, 3, 20);
  if (count < 1 || count > 250 || threads < 1 || threads > 64 || silent < 0 || silent > count) {
    std::fprintf(stderr, "usage: brivex_open_bench [modules 1-250] [threads 1-64] [silent]\n");
    return 2;
  }
  // Every (count / silent)-th address is silent, spread over the whole list.
  std::vector<Target> targets(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    targets[static_cast<size_t>(i)].live =
        silent == 0 || (i + 1) % (count / silent) != 0 || (i + 1) / (count / silent) > silent;

  // A /24 of loopback of its own: tries a few at random until every module binds.
  std::mt19937 pick(std::random_device{}());
  std::unique_ptr<brivex::sim::ModuleGroup> group;
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  for (int attempt = 0; attempt < 8 && group == nullptr; ++attempt) {
    const int32_t b = 60 + static_cast<int32_t>(pick() % 40);
    const int32_t c = static_cast<int32_t>(pick() % 256);
    auto candidate = std::make_unique<brivex::sim::ModuleGroup>();
    std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> started;
    bool all = true;
    for (int i = 0; i < count && all; ++i) {
      Target& t = targets[static_cast<size_t>(i)];
      t.address[0] = 127;
      t.address[1] = b;
      t.address[2] = c;
      t.address[3] = 1 + i;
      if (!t.live) continue;
      brivex::sim::Options options;
      options.address =
          "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(1 + i);
      auto module = std::make_unique<brivex::sim::SimulatedModule>(options);
      std::string error;
      all = candidate->Start(*module, &error);
      started.push_back(std::move(module));
    }
    std::string error;
    if (all && candidate->Run(&error)) {
      group = std::move(candidate);
      modules = std::move(started);
    } else {
      candidate->Stop();
    }
  }
  if (group == nullptr) {
    std::fprintf(stderr, "brivex_open_bench: the simulated modules could not start\n");
    return 1;
  }

  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < targets.size();) {
        Target& t = targets[i];
        const auto begun = Clock::now();
        t.opened =
            _Brivex_OpenConnection_MAINPORT(t.address, OnData, nullptr, OnEvent, nullptr, &t.id);
        t.took_ms = Ms(Clock::now() - begun);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  const double all_ms = Ms(Clock::now() - start);

  std::vector<double> live_ms;
  int wrong = 0;
  for (const Target& t : targets) {
    if (t.opened != t.live) ++wrong;
    if (t.live && t.opened) live_ms.push_back(t.took_ms);
  }
  std::sort(live_ms.begin(), live_ms.end());
  auto at = [&](double share) {
    return live_ms.empty() ? 0.0
                           : live_ms[std::min(
                                 live_ms.size() - 1,
                                 static_cast<size_t>(share * static_cast<double>(live_ms.size())))];
  };
  std::printf("%d opens (%d silent) from %d threads: %.0f ms in all\n", count, silent, threads,
              all_ms);
  std::printf("successful opens: %zu, each took median %.1f ms, 90%% %.1f ms, max %.1f ms\n",
              live_ms.size(), at(0.5), at(0.9), live_ms.empty() ? 0.0 : live_ms.back());
  std::printf("outcomes other than expected: %d\n", wrong);
  for (Target& t : targets) _Brivex_CloseConnection(&t.id);
  group->Stop();
  return wrong == 0 ? 0 : 1;
}
