// Scale: N connections from one host, each polled every 10 ms, the library (its repetitive
// polling of INPUTS, against brivex-sim modules) side by side in one run with a baseline of
// one libmodbus thread per connection. Prints the cost of each side, the scale targets as
// ratios of the two, and the highest N that still delivers its cycles.
//
//   scale_bench [--seconds S] [--n 16,64,256,1000] [--per-process M] [--threads T]
//               [--no-baseline] [--no-ramp] [--no-limit-check] [--quick]
//
// --seconds is the measured window of each row (after a second of warm-up); --threads opens
// the library's N connections from T host threads (default 1), which the library spreads
// over its event loops; --no-baseline leaves the libmodbus side out.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "scale_process.h"
#include "scale_side.h"

namespace {

using bench::Clock;
using bench::ScaleSide;
using bench::Stamps;

// Milliseconds between two polls of a connection. The expected cycle counts, the interval errors
// and the buffer size passed to StartPolling all derive from it, so changing it here changes them
// together.
constexpr int kPeriodMs = 10;
// Share of the expected cycles that counts as delivering, used both by the ramp and by the N=256
// target. At N=256 over 3 s, 76800 cycles are expected, so up to 384 may be missing. The labels in
// PrintTargets spell out 99.5 % as text and must be changed along with it.
constexpr double kDeliveredTarget = 0.995;
constexpr int kRampStep = 64;
// Must stay a multiple of kRampStep: Ramp sets topped only when n equals this value exactly. With
// 64 and 1024 the ramp has 16 steps.
constexpr int kRampTop = 1024;
constexpr double kRampSeconds = 2.0;
// Shared by both sides and checked before each measurement, not during one, so a ramp can run
// somewhat past it. The alarm in main allows 120 s more for that.
constexpr double kRampBudgetSeconds = 300;
constexpr int kLimitCheckConnections = 1000;
// Leaves 100 descriptors beyond one for each of the 1000 connections, so a library that needed two
// per connection could not pass.
constexpr rlim_t kLimitCheckDescriptors = 1100;

// Defaults of a run, overwritten by ParseOptions. The warm-up has no option of its own; only
// --quick shortens it.
struct Options {
  double seconds = 3;
  double warmup = 1;
  std::vector<int> counts = {16, 64, 256, 1000};
  int per_process = 128;
  bool ramp = true;
  bool limit_check = true;
  int threads = 1;  // host threads that open the library's connections
  bool baseline = true;
};

// One row of the tables: one side at one N. Measure fills it and leaves the polling figures at
// zero when skipped is set, so check Measured() before using them.
struct Result {
  int n = 0;
  std::string side;
  std::string skipped;  // why it was not measured; empty when it was
  // Opening and idle connections.
  double open_ms = 0;
  double rss_kib = 0, threads = 0, descriptors = 0;  // per connection
  // Polling, over the measured window.
  long cycles = 0;
  // Shares of what the window should have held, not of what arrived: 1.0 is a full window. A stamp
  // more or less at the window's edges can move delivered slightly, even above 1.
  double delivered = 0, on_time_1ms = 0, on_time_5ms = 0;
  bench::Summary error_us;
  long failures = 0;
  double host_us = 0, host_cores = 0;      // host CPU per cycle, and in cores
  double server_us = 0, server_cores = 0;  // the same for the server processes
  double other_cores = 0;                  // what the rest of the machine took meanwhile
  int servers = 0;
  bool Measured() const { return skipped.empty(); }
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Cycles within [from, to): how many of those expected arrived, and the error of each
// interval between two of a connection. An interval is on time when its error is within the
// bound; the share counts against the intervals expected, so that lost cycles count too.
void AnalysePolling(const std::vector<Stamps>& stamps, Clock::time_point from, Clock::time_point to,
                    int n, Result* r) {
  const double expected = n * Seconds(to - from) * 1000.0 / kPeriodMs;
  const double expected_intervals = std::max(1.0, expected - n);
  std::vector<double> errors;
  long within_1ms = 0, within_5ms = 0;
  for (const Stamps& connection : stamps) {
    // Points into the stamps of this connection and starts at null for each one, so no interval
    // spans two connections.
    const Clock::time_point* previous = nullptr;
    for (const Clock::time_point& stamp : connection) {
      if (stamp < from || stamp >= to) continue;
      ++r->cycles;
      if (previous != nullptr) {
        // The error is absolute, so early and late count alike: gaps of 8.8 ms and 11.2 ms are
        // both 1200 us off, which misses the 1 ms bound but meets the 5 ms one.
        const double us = std::fabs(
            std::chrono::duration<double, std::micro>(stamp - *previous).count() - kPeriodMs * 1e3);
        errors.push_back(us);
        within_1ms += us <= 1000 ? 1 : 0;
        within_5ms += us <= 5000 ? 1 : 0;
      }
      previous = &stamp;
    }
  }
  r->delivered = static_cast<double>(r->cycles) / expected;
  r->on_time_1ms = static_cast<double>(within_1ms) / expected_intervals;
  r->on_time_5ms = static_cast<double>(within_5ms) / expected_intervals;
  r->error_us = bench::Summarize(std::move(errors));
}

// Runs one side through a full cycle: servers, opening, an idle sample, warm-up, the window, then
// teardown. Once the servers have started, each way out closes the side and stops them, so the
// same side can be measured again at another N.
Result Measure(ScaleSide& side, int n, double seconds, double warmup, int per_process) {
  Result r;
  r.n = n;
  r.side = side.Name();
  std::fprintf(stderr, "scale_bench: %s, N=%d\n", side.Name(), n);
  if (!side.StartServers(n, per_process, &r.skipped)) {
    // An empty reason would make the row look measured, so a failure that gave none gets a text
    // here.
    if (r.skipped.empty()) r.skipped = "the servers did not start";
    return r;
  }
  r.servers = side.ServerProcesses();
  // Taken after the servers have started, so that what this process spent on starting them is not
  // charged to the connections.
  const bench::SelfUsage before = bench::SampleSelf();
  const Clock::time_point open_start = Clock::now();
  std::string why;
  const int opened = side.Open(n, &why);
  r.open_ms = Seconds(Clock::now() - open_start) * 1e3;
  // A partial opening is not measured, because the figures are divided by n. The connections that
  // did open still have to be closed.
  if (opened < n) {
    r.skipped = std::to_string(opened) + " of " + std::to_string(n) + " opened: " + why;
    side.Close();
    side.StopServers();
    return r;
  }
  Sleep(0.3);  // what the opening started settles
  const bench::SelfUsage idle = bench::SampleSelf();
  // The difference from the sample before opening, shared over n. If 1000 connections add 1004
  // descriptors, the row shows 1.004.
  r.rss_kib = static_cast<double>(idle.rss_kib - before.rss_kib) / n;
  r.threads = static_cast<double>(idle.threads - before.threads) / n;
  r.descriptors = static_cast<double>(idle.descriptors - before.descriptors) / n;

  const double cycles_per_connection = (warmup + seconds) * 1000.0 / kPeriodMs;
  // The second argument is the number of cycles a connection should make, warm-up included, with a
  // quarter and 64 more as margin: 1 s and 3 s at 10 ms make 400 cycles, so 564.
  side.StartPolling(kPeriodMs, static_cast<size_t>(cycles_per_connection * 1.25) + 64);
  Sleep(warmup);
  // The CPU counters are read in the same order at both ends of the window, so each covers nearly
  // the same stretch of time as from and to.
  const double host_start = bench::SelfCpuSeconds();
  const double server_start = side.ServerCpuSeconds();
  const double machine_start = bench::MachineBusySeconds();
  const Clock::time_point from = Clock::now();
  Sleep(seconds);
  const Clock::time_point to = Clock::now();
  const double host_cpu = bench::SelfCpuSeconds() - host_start;
  const double server_cpu = side.ServerCpuSeconds() - server_start;
  const double machine_cpu = bench::MachineBusySeconds() - machine_start;
  r.failures = side.Failures();
  // Close hands over the stamps, so the analysis has to wait for it. It also runs outside the CPU
  // samples, which keeps teardown out of the cost.
  const std::vector<Stamps> stamps = side.Close();
  side.StopServers();

  AnalysePolling(stamps, from, to, n, &r);
  const double window = Seconds(to - from);
  // At least one, so that a window in which nothing arrived does not divide by zero.
  const double cycles = static_cast<double>(std::max(1L, r.cycles));
  r.host_us = host_cpu * 1e6 / cycles;
  r.host_cores = host_cpu / window;
  r.server_us = server_cpu * 1e6 / cycles;
  r.server_cores = server_cpu / window;
  // The counters are read one after another, so on a quiet machine the remainder can come out
  // slightly negative; it is then shown as 0.
  r.other_cores = std::max(0.0, (machine_cpu - host_cpu - server_cpu) / window);
  return r;
}

// The highest N of a side that delivered its cycles, from a ramp that stops at the first N
// that did not.
struct RampResult {
  int highest = 0;
  bool topped = false;  // every N of the ramp delivered
  std::string stop;     // what ended it otherwise
};

// Measures the sides in turn at each N, so that both meet similar conditions on the machine. A
// side drops out for good at its first N that is not delivered, not measured or out of time, while
// the other goes on. Entry k of results belongs to sides[k], and PrintTargets relies on that
// order.
void Ramp(const std::vector<ScaleSide*>& sides, int per_process, std::vector<RampResult>* results) {
  results->assign(sides.size(), RampResult{});
  std::vector<bool> running(sides.size(), true);
  const Clock::time_point start = Clock::now();
  for (int n = kRampStep; n <= kRampTop; n += kRampStep) {
    for (size_t k = 0; k < sides.size(); ++k) {
      if (!running[k]) continue;
      RampResult& ramp = (*results)[k];
      if (Seconds(Clock::now() - start) > kRampBudgetSeconds) {
        ramp.stop = "its time budget ran out before N=" + std::to_string(n);
        running[k] = false;
        continue;
      }
      const Result r = Measure(*sides[k], n, kRampSeconds, 0.5, per_process);
      char text[160];
      if (!r.Measured()) {
        std::snprintf(text, sizeof text, "N=%d not measured: ", n);
        // The reason is appended as a string, so its length is not bound by the text buffer.
        ramp.stop = text + r.skipped;
      } else if (r.delivered < kDeliveredTarget) {
        std::snprintf(text, sizeof text, "N=%d delivered %.3f", n, r.delivered);
        ramp.stop = text;
      } else {
        ramp.highest = n;
        // Reached at the last step only if no earlier one ended the ramp for this side, so true
        // means that the whole ramp delivered.
        ramp.topped = n == kRampTop;
        continue;
      }
      running[k] = false;
    }
  }
}

// Opens the library's connections under a low descriptor limit.
struct LimitCheck {
  bool done = false;
  int opened = 0;
  std::string why;
};

LimitCheck CheckDescriptorLimit(ScaleSide& library, int per_process) {
  LimitCheck check;
  std::fprintf(stderr, "scale_bench: %d connections under a soft descriptor limit of %d\n",
               kLimitCheckConnections, static_cast<int>(kLimitCheckDescriptors));
  // The simulators start before the limit is lowered, so that they keep the high one.
  if (!library.StartServers(kLimitCheckConnections, per_process, &check.why)) return check;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // Only the soft limit changes, and it is kept within the hard one, as setrlimit refuses a soft
  // limit above it. With the hard limit untouched, the old soft one can be restored without
  // privileges.
  low.rlim_cur = std::min(kLimitCheckDescriptors, saved.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &low) == 0) {
    check.done = true;
    check.opened = library.Open(kLimitCheckConnections, &check.why);
    // Restored right after the opening, before the close and whatever runs later.
    setrlimit(RLIMIT_NOFILE, &saved);
  } else {
    check.why = std::string("setrlimit: ") + std::strerror(errno);
  }
  library.Close();
  library.StopServers();
  return check;
}

// Quotient as text with two decimals. A zero or negative divisor gives a phrase instead of a
// division.
std::string Ratio(double ours, double theirs) {
  char text[64];
  if (theirs <= 0) return "no baseline";
  std::snprintf(text, sizeof text, "%.2f", ours / theirs);
  return text;
}

void PrintTarget(const char* what, const std::string& figures, bool met) {
  std::printf("  %-52s %-34s %s\n", what, figures.c_str(), met ? "PASS" : "FAIL");
}

void PrintNotMeasured(const char* what, const char* why) {
  std::printf("  %-52s %-34s %s\n", what, why, "not measured");
}

// The first measured row for this N and side, or null when it was skipped or not asked for. The
// name must equal what the side's Name() returns. The pointer goes into results, so it holds only
// while that vector is unchanged.
const Result* Find(const std::vector<Result>& results, int n, const char* side) {
  for (const Result& r : results) {
    if (r.n == n && r.side == side && r.Measured()) return &r;
  }
  return nullptr;
}

void PrintTables(const std::vector<Result>& results, const Options& o) {
  std::printf("\nPolling every %d ms (%.1f s per row after %.1f s of warm-up)\n", kPeriodMs,
              o.seconds, o.warmup);
  std::printf("  %6s  %-9s %9s %8s %8s %12s %12s %9s\n", "N", "side", "delivered", "<1 ms", "<5 ms",
              "|err| med us", "|err| p99 us", "failures");
  for (const Result& r : results) {
    // Skipped rows appear here with their reason; the cost table below leaves them out.
    if (!r.Measured()) {
      std::printf("  %6d  %-9s skipped: %s\n", r.n, r.side.c_str(), r.skipped.c_str());
      continue;
    }
    std::printf("  %6d  %-9s %9.3f %8.3f %8.3f %12.1f %12.1f %9ld\n", r.n, r.side.c_str(),
                r.delivered, r.on_time_1ms, r.on_time_5ms, r.error_us.median, r.error_us.p99,
                r.failures);
  }
  std::printf("\nCost (CPU per delivered cycle; per connection: the change over N idle ones)\n");
  std::printf("  %6s  %-9s %9s %6s %9s %6s %4s %6s %8s %9s %8s %8s\n", "N", "side", "host us",
              "cores", "server us", "cores", "proc", "others", "open ms", "RSS KiB", "threads",
              "fds");
  for (const Result& r : results) {
    if (!r.Measured()) continue;
    std::printf("  %6d  %-9s %9.1f %6.2f %9.1f %6.2f %4d %6.2f %8.1f %9.2f %8.3f %8.3f\n", r.n,
                r.side.c_str(), r.host_us, r.host_cores, r.server_us, r.server_cores, r.servers,
                r.other_cores, r.open_ms, r.rss_kib, r.threads, r.descriptors);
  }
}

// The three forms are "<64" when not even the first step delivered, "640" when the ramp ended
// after that step, and ">=1024" when it delivered to the top.
std::string HighestText(const RampResult& r) {
  if (r.highest == 0) return "<" + std::to_string(kRampStep);
  return (r.topped ? ">=" : "") + std::to_string(r.highest);
}

void PrintRamp(const std::vector<ScaleSide*>& sides, const std::vector<RampResult>& ramp) {
  std::printf(
      "\nHighest N delivering >= %.1f %% at %d ms (N = %d..%d in steps of %d, %.1f s each)\n",
      kDeliveredTarget * 100, kPeriodMs, kRampStep, kRampTop, kRampStep, kRampSeconds);
  for (size_t k = 0; k < sides.size(); ++k) {
    const RampResult& r = ramp[k];
    std::printf("  %-9s %7s   %s\n", sides[k]->Name(), HighestText(r).c_str(),
                r.topped ? "(the top of the ramp)" : ("(stopped: " + r.stop + ")").c_str());
  }
}

// Judges the run against fixed targets. The polling targets need a measured row at N=256, so a run
// whose --n lacks 256 shows them as not measured, as opposed to failed.
void PrintTargets(const std::vector<Result>& results, const std::vector<RampResult>& ramp,
                  bool ramped, const LimitCheck& limit, bool limit_checked) {
  std::printf("\nTargets (ratios library / baseline of this run)\n");
  char text[160];
  const Result* ours = Find(results, 256, "library");
  const Result* theirs = Find(results, 256, "baseline");
  if (ours == nullptr) {
    PrintNotMeasured("N=256: cycles delivered >= 99.5 %", "N=256 not measured");
  } else {
    std::snprintf(text, sizeof text, "%.3f", ours->delivered);
    PrintTarget("N=256: cycles delivered >= 99.5 %", text, ours->delivered >= kDeliveredTarget);
  }
  if (ours == nullptr || theirs == nullptr) {
    PrintNotMeasured("N=256: on time < 5 ms, ratio >= 1.00", "N=256 not measured on both sides");
    PrintNotMeasured("N=256: host CPU per cycle, ratio <= 0.60",
                     "N=256 not measured on both sides");
  } else {
    std::snprintf(text, sizeof text, "%.3f / %.3f = %s", ours->on_time_5ms, theirs->on_time_5ms,
                  Ratio(ours->on_time_5ms, theirs->on_time_5ms).c_str());
    // Compares the two shares directly, not the printed ratio, so rounding to two decimals cannot
    // turn a miss into a pass.
    PrintTarget("N=256: on time < 5 ms, ratio >= 1.00", text,
                ours->on_time_5ms >= theirs->on_time_5ms);
    std::snprintf(text, sizeof text, "%.1f / %.1f us = %s", ours->host_us, theirs->host_us,
                  Ratio(ours->host_us, theirs->host_us).c_str());
    PrintTarget("N=256: host CPU per cycle, ratio <= 0.60", text,
                ours->host_us <= 0.6 * theirs->host_us);
  }
  if (!ramped || ramp.size() < 2) {
    PrintNotMeasured("highest N delivering, ratio >= 1.50", "no ramp on both sides");
  } else {
    // Entry 0 is the library and entry 1 the baseline, the order in which main fills sides.
    // Highest values of 960 and 640 give 1.50 and pass. A baseline that failed the first step
    // counts as 0: the text says "no ratio", and the library passes if it delivered at any step.
    const int mine = ramp[0].highest, base = ramp[1].highest;
    std::snprintf(text, sizeof text, "%s / %s = %s%s", HighestText(ramp[0]).c_str(),
                  HighestText(ramp[1]).c_str(), ramp[0].topped ? ">=" : "",
                  base > 0 ? Ratio(mine, base).c_str() : "no ratio");
    PrintTarget("highest N delivering, ratio >= 1.50", text, mine > 0 && mine >= 1.5 * base);
  }
  // The idle cost at the largest N measured: a fixed cost of the library is spread thinnest.
  const Result* idle = nullptr;
  for (const Result& r : results) {
    if (r.side == "library" && r.Measured() && (idle == nullptr || r.n > idle->n)) idle = &r;
  }
  if (idle == nullptr) {
    PrintNotMeasured("per idle connection", "no N measured");
  } else {
    // A fixed set of library threads or descriptors, spread over N, is not per connection.
    std::snprintf(text, sizeof text, "%.3f (N=%d)", idle->descriptors, idle->n);
    // The allowance of 0.05 is for the fixed set: at N=1000 it covers 50 extra descriptors, but at
    // N=16 a single one gives 17 / 16 = 1.063 and fails. The thread bound below behaves the same
    // way, so both need a large N to be meaningful.
    PrintTarget("per idle connection: descriptors <= 1", text, idle->descriptors <= 1.05);
    std::snprintf(text, sizeof text, "%.3f (N=%d)", idle->threads, idle->n);
    PrintTarget("per idle connection: no thread", text, idle->threads <= 0.05);
    std::snprintf(text, sizeof text, "%.1f KiB (N=%d)", idle->rss_kib, idle->n);
    PrintTarget("per idle connection: RSS <= 16 KiB", text, idle->rss_kib <= 16);
  }
  if (!limit_checked) {
    PrintNotMeasured("1000 connections open under a soft limit of 1100", "not run");
  } else if (!limit.done) {
    PrintNotMeasured("1000 connections open under a soft limit of 1100", limit.why.c_str());
  } else {
    std::snprintf(text, sizeof text, "%d of %d", limit.opened, kLimitCheckConnections);
    PrintTarget("1000 connections open under a soft limit of 1100", text,
                limit.opened == kLimitCheckConnections);
    if (limit.opened < kLimitCheckConnections) std::printf("    %s\n", limit.why.c_str());
  }
  std::printf("  %-52s %s\n", "on-demand latency; polling at 10 ms and 1 ms",
              "brivex_bench (its ratios, before and after)");
}

// Reads the arguments left to right, so a later one wins: "--quick --seconds 5" measures for 5 s,
// "--seconds 5 --quick" for 1 s. Returns false for an unknown option, a value out of range, or an
// option whose value is missing because it comes last.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--quick") {
      o->seconds = 1;
      o->warmup = 0.3;
      o->ramp = false;
      o->limit_check = false;
    } else if (arg == "--no-ramp") {
      o->ramp = false;
    } else if (arg == "--seconds" && value != nullptr) {
      o->seconds = std::atof(value);
      if (o->seconds < 0.2 || o->seconds > 60) return false;
      ++i;
    } else if (arg == "--n" && value != nullptr) {
      if (!bench::ParseCounts(value, 4096, &o->counts)) return false;
      ++i;
    } else if (arg == "--threads" && value != nullptr) {
      // Text without a number becomes 0, which the range check refuses.
      o->threads = std::atoi(value);
      if (o->threads < 1 || o->threads > 256) return false;
      ++i;
    } else if (arg == "--no-limit-check") {
      o->limit_check = false;
    } else if (arg == "--no-baseline") {
      o->baseline = false;
    } else if (arg == "--per-process" && value != nullptr) {
      o->per_process = std::atoi(value);
      if (o->per_process < 1 || o->per_process > 1024) return false;
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: scale_bench [--seconds S (0.2..60)] [--n 16,64,256,1000] "
                 "[--per-process M] [--threads T (1..256)] [--no-baseline] [--no-ramp] "
                 "[--no-limit-check] [--quick]\n");
    return 2;
  }
  // Every step is bounded on its own; this bounds the whole run besides.
  const double budget = static_cast<double>(o.counts.size()) * 2 * (60 + o.seconds + o.warmup) +
                        (o.ramp ? kRampBudgetSeconds + 120 : 0) + (o.limit_check ? 120 : 0);
  // The default action of SIGALRM ends the process, so a run that hangs does not stay forever.
  // With the defaults this is 4 * 2 * 64 + 420 + 120 = 1052 s.
  alarm(static_cast<unsigned>(budget));

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t was = limit.rlim_cur;
  // Raises the soft limit to the hard one before any side exists, so that large N do not fail on
  // descriptors. The second getrlimit reads back what is really in force for the report.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);

  std::mt19937 rng{std::random_device{}()};
  std::unique_ptr<ScaleSide> library = bench::MakeLibrarySide(rng, o.threads);
  std::unique_ptr<ScaleSide> baseline = o.baseline ? bench::MakeModbusSide(rng) : nullptr;
  // The library has to come first: Ramp keeps this order and PrintTargets reads its entries by
  // position. These pointers do not own the sides; the two unique_ptrs above do.
  std::vector<ScaleSide*> sides = {library.get()};
  if (baseline) sides.push_back(baseline.get());

  // Sampled before the first measurement, since the runs themselves raise the load average.
  const std::string load_start = bench::LoadAverage();
  std::vector<Result> results;
  for (int n : o.counts) {
    for (ScaleSide* side : sides) {
      results.push_back(Measure(*side, n, o.seconds, o.warmup, o.per_process));
    }
  }
  std::vector<RampResult> ramp;
  if (o.ramp) Ramp(sides, o.per_process, &ramp);
  LimitCheck limit_check;
  if (o.limit_check) limit_check = CheckDescriptorLimit(*library, o.per_process);

  // The report is printed after the last measurement, while progress goes to stderr, so stdout
  // holds the tables alone.
  std::printf("Scale: N connections from one host, each polled every %d ms\n", kPeriodMs);
  for (ScaleSide* side : sides) {
    std::printf("  %-9s %s\n", side->Name(), side->Describe(o.per_process).c_str());
  }
  if (!baseline) {
    // The baseline can be missing for two reasons: --no-baseline, or MakeModbusSide returning
    // null.
    std::printf("  baseline  %s\n",
                o.baseline ? "not built (no libmodbus)" : "left out (--no-baseline)");
  }
  std::printf("  machine   %u CPUs, load average %s at the start, %s at the end\n",
              std::thread::hardware_concurrency(), load_start.c_str(),
              bench::LoadAverage().c_str());
  std::printf("  descriptor limit: soft %llu (was %llu), hard %llu\n",
              static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(was),
              static_cast<unsigned long long>(limit.rlim_max));
  PrintTables(results, o);
  if (o.ramp) PrintRamp(sides, ramp);
  PrintTargets(results, ramp, o.ramp && baseline != nullptr, limit_check, o.limit_check);
  // Missed targets show only as FAIL in the text; the exit status is 0 for any run that reaches
  // the end.
  return 0;
}
