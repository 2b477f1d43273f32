// Journal logging: one line on stderr per transition (systemd adds the time and the unit).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brivex_gateway {

inline void Log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Lines that anyone who may publish on the broker can cause at will (malformed commands,
// commands for modules the gateway does not have). Like the library's log of repeated
// faults: the first few are logged as they are, the rest counted, and a summary with the
// count is logged at most once a minute (by the next such line, or by Tick once the minute
// is over), so a flood costs the journal a few lines a minute and journald's own rate limit
// never hides the gateway's other messages. After a quiet minute, lines are logged one by
// one again. Thread-safe.
class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kOneByOne = 5;
  static constexpr std::chrono::seconds kSummaryEvery{60};

  // `what` names the kind in the summary ("commands refused").
  explicit RepeatedLines(std::string what) : what_(std::move(what)) {}

  // What to log for one more such line at `now`: the line itself, a summary, or nothing.
  std::optional<std::string> Next(const std::string& line, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now - last_line_ >= kSummaryEvery && unlogged_ == 0) one_by_one_ = 0;
    last_line_ = now;
    if (one_by_one_ < kOneByOne) {
      if (++one_by_one_ == kOneByOne) window_ = now;
      return line;
    }
    ++unlogged_;
    last_unlogged_ = line;
    return DueLocked(now, false);
  }
  // The summary that is due at `now` (a minute after the last one, or at once when
  // `force`: the gateway stops), if lines were left out since.
  std::optional<std::string> Tick(Clock::time_point now, bool force = false) {
    std::lock_guard lock(mutex_);
    return DueLocked(now, force);
  }

  void Report(const std::string& line) {
    if (std::optional<std::string> entry = Next(line, Clock::now())) Log(*entry);
  }
  void Flush(bool force) {
    if (std::optional<std::string> entry = Tick(Clock::now(), force)) Log(*entry);
  }

 private:
  std::optional<std::string> DueLocked(Clock::time_point now, bool force) {
    if (unlogged_ == 0 || (!force && now - window_ < kSummaryEvery)) return std::nullopt;
    std::string summary = what_ + ": " + std::to_string(unlogged_) +
                          " more since the last entry, the last: " + last_unlogged_;
    unlogged_ = 0;
    window_ = now;
    return summary;
  }

  const std::string what_;
  std::mutex mutex_;
  int one_by_one_ = 0;
  uint64_t unlogged_ = 0;
  std::string last_unlogged_;
  Clock::time_point last_line_{}, window_{};
};

// The gateway's two kinds, shared by the gateway's routing and the modules.
inline RepeatedLines& RefusedCommandLog() {
  static RepeatedLines lines("commands refused");
  return lines;
}
inline RepeatedLines& UnknownModuleLog() {
  static RepeatedLines lines("commands for unknown modules ignored");
  return lines;
}
inline void FlushRepeatedLines(bool force) {
  RefusedCommandLog().Flush(force);
  UnknownModuleLog().Flush(force);
}

}  // namespace brivex_gateway
