// One side of the scale benchmark: N connections from this process to server processes on
// loopback, each polling one value on its own fixed schedule, every answer stamped when it
// reaches the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Stamps = std::vector<Clock::time_point>;

class ScaleSide {
 public:
  virtual ~ScaleSide() = default;
  virtual const char* Name() const = 0;
  // What serves the connections, for the header of the run.
  virtual std::string Describe(int per_process) const = 0;
  // Starts the server processes for n connections, at most `per_process` in each.
  virtual bool StartServers(int n, int per_process, std::string* why) = 0;
  // Opens n connections and waits until each is usable; nothing is polled yet. Returns how
  // many are usable; below n, `why` tells what stopped the opening.
  virtual int Open(int n, std::string* why) = 0;
  // Every connection polls from now on, every `period_ms`; room for `capacity` stamps per
  // connection is made before the first.
  virtual void StartPolling(int period_ms, size_t capacity) = 0;
  // Failed reads and lost connections since the polling started.
  virtual long Failures() const = 0;
  // Stops the polling and closes every connection; the stamps of each.
  virtual std::vector<Stamps> Close() = 0;
  virtual int ServerProcesses() const = 0;
  virtual double ServerCpuSeconds() const = 0;
  virtual void StopServers() = 0;
};

// N connections of the library, to brivex-sim modules, opened from `threads` host threads
// (connection k from thread k % threads).
std::unique_ptr<ScaleSide> MakeLibrarySide(std::mt19937& rng, int threads = 1);
// One thread per libmodbus connection; null when built without libmodbus.
std::unique_ptr<ScaleSide> MakeModbusSide(std::mt19937& rng);

// A random block of `count` consecutive loopback addresses (host byte order), clear of
// 127.0.0.0/16 and of the loopback broadcast address.
inline uint32_t RandomLoopbackBlock(std::mt19937& rng, uint32_t count) {
  std::uniform_int_distribution<uint32_t> start(0x7F010000u, 0x7FFE0000u - count);
  return start(rng);
}

inline std::string LoopbackText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace bench
