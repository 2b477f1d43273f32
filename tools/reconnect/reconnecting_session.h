// A connection to one module's main port that outlives lost links: after a loss it reopens
// with jittered exponential backoff, re-applies the polling the host asked for, and tells
// the host what happened (connected, lost and why, back after how long and how many
// tries). A request that was pending when the link went down is reported failed and never
// sent again: the module may or may not have acted on it, and only the host can judge
// whether repeating it is safe.
//
// Built on the library's public C interface only. The library refuses opens inside its
// callbacks, so every reopen runs on the session's own supervisor thread; the callbacks
// only record what they got and wake the waiting threads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "Brivex_DLLInterface.h"

namespace brivex_reconnect {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// Delays between reopening attempts: the first `first`, doubling up to `ceiling`, each one
// drawn at random from [delay/2, delay] so that hosts that lost the same module together
// do not come back in step.
class Backoff {
 public:
  Backoff(Clock::duration first, Clock::duration ceiling, uint64_t seed);
  Clock::duration Next();
  void Reset() { step_ = 0; }
  // The upper bound of the delay the next call can give.
  Clock::duration NextBound() const;

 private:
  Clock::duration first_, ceiling_;
  int step_ = 0;
  std::mt19937_64 random_;
};

struct Transition {
  enum class Kind { Connected, Lost, Back };
  Kind kind = Kind::Connected;
  std::string reason;      // Lost: why, in words
  double gap_seconds = 0;  // Back: time since the loss
  int tries = 0;           // Back: reopening attempts it took (0: the link itself recovered)
  Clock::time_point at;    // when the session saw it
  WallClock::time_point wall;
};

struct Reply {
  Clock::time_point at;  // when the data callback ran
  WallClock::time_point wall;
  RegisterImage image;
};

struct Options {
  std::array<int32_t, 4> address{};
  std::string address_text;
  int open_timeout_ms = 5000;  // wait for "connected" after each open call
  bool reconnect = true;       // false: a loss ends the session, as a plain connection does
  // The text of a failed open (default: the library's last error).
  std::function<std::string()> describe_failure;
  // Polling replies missing this long count as a gap (reported Lost, then Back when replies
  // come again) without ending anything; 0: never. The link is reopened only when the
  // library reports it down.
  int silence_ms = 0;
  Clock::duration first_delay = std::chrono::milliseconds(500);
  Clock::duration max_delay = std::chrono::seconds(30);
  // A link that stayed up this long starts the next loss's backoff from the first delay.
  Clock::duration healthy_after = std::chrono::seconds(60);
  uint64_t seed = std::random_device{}();
};

class ReconnectingSession {
 public:
  explicit ReconnectingSession(Options options);
  ~ReconnectingSession();  // closes
  ReconnectingSession(const ReconnectingSession&) = delete;
  ReconnectingSession& operator=(const ReconnectingSession&) = delete;

  // What is re-applied after every reopen: `mark` marks the polled registers (repetitive),
  // polled every `period_ms`. Set it before Open; polling starts with the connection.
  void SetPolling(std::function<bool(ComID)> mark, int period_ms);

  // The first open, on the calling thread. False (with the reason) when it fails: a module
  // that was never reached is a wrong address more often than a rebooting one.
  bool Open(std::string* error);
  void Close();

  enum class Wait { Reply, Transition, Timeout, Interrupted, Ended };
  // The next reply of polling or transition, in the order they happened. Ended: the link
  // was lost and the session does not reconnect (or was closed). `interrupted` is checked
  // every 50 ms.
  Wait Next(int timeout_ms, const std::function<bool()>& interrupted, Reply* reply,
            Transition* transition);

  // One on-demand exchange: waits up to `timeout_ms` for the link when it is down, marks
  // (false when the library refused a mark), sends, and waits for the data callback that
  // `is_answer` accepts (any, when null). Fails when the link goes down before the answer:
  // the request is not sent again.
  bool Exchange(const std::function<bool(ComID)>& mark,
                const std::function<bool(const RegisterImage&)>& is_answer, int timeout_ms,
                RegisterImage* answer, std::string* error);

  bool Connected() const;
  struct Gaps {
    int count = 0;
    double total_seconds = 0, longest_seconds = 0;
  };
  // The gaps so far, one still open included.
  Gaps GapStatistics() const;

 private:
  struct Link;  // one open handle and what its callbacks report
  struct Item {
    bool is_reply = true;
    Reply reply;
    Transition transition;
  };

  static void OnData(void* user, const RegisterImage* registers, ComID id);
  static void OnEvent(void* user, int32_t state, ComID id);

  // Opens a new link and waits until it is connected; on the calling thread, without the
  // lock. Null with the reason on failure.
  std::unique_ptr<Link> OpenLink(std::string* error);
  bool StartPolling(ComID id, std::string* error);
  void Supervise();
  // With the lock held.
  void Push(Transition transition);
  void MarkDown(const std::string& reason, Clock::time_point since);
  void MarkBack(int tries);
  std::string LossReason(int32_t state) const;

  const Options options_;
  std::function<bool(ComID)> mark_polled_;
  int period_ms_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Link> link_;  // the live handle, replaced by the supervisor only; the
                                // callbacks of any other link are ignored
  bool link_lost_ = false;      // the library reported link_ down: the supervisor reopens
  int32_t lost_state_ = 0;
  bool closing_ = false;
  bool ended_ = false;
  std::deque<Item> items_;
  // A gap: the link is down, or replies stopped coming. Reported once, closed by Back.
  bool down_ = false;
  Clock::time_point down_since_;
  Clock::time_point up_since_;
  Clock::time_point last_reply_;
  Gaps gaps_;
  // The on-demand exchange in progress, if any.
  struct Pending {
    std::function<bool(const RegisterImage&)> is_answer;
    bool answered = false, failed = false;
    RegisterImage image{};
  };
  Pending* pending_ = nullptr;
  Backoff backoff_;
  std::thread supervisor_;
};

}  // namespace brivex_reconnect
