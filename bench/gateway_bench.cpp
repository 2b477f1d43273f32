// The gateway at plant scale: N simulated modules polled every 100 ms, bridged to a real
// mosquitto broker by brivex-gateway, side by side in one run with the floor (floor_bridge:
// one thread, epoll, libmosquitto driven from that thread, the same requests and messages)
// and, when asked, with the bridge a user would otherwise write in Python
// (bench/python_bridge.py). For each N and side: the polling cycles that reach a
// subscriber, the bridge's CPU per module-cycle, its messages, system calls and context
// switches per cycle, memory per module, and the gateway's CPU thread by thread; with
// --toggles, how long an input change takes to reach a subscriber and a command's round
// trip.
//
//   gateway_bench [--n 100,1000,2000] [--seconds S] [--warmup S] [--quick]
//                 [--sides gateway,floor,floor-state,python,sparkplug] [--sparkplug FILE]
//                 [--toggles | --no-toggles] [--gateway PATH] [--gateway-only | --python-only]
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "scale_process.h"
#include "scale_side.h"

namespace {

using bench::ChildGroup;
using bench::ChildProcess;
using bench::Clock;

// Both bridges are configured with this period, and the due cycles are computed from it as n *
// seconds * 1000 / kPeriodMs: 1000 modules over 10 s owe 100000 cycles. The input latency target
// is derived from it too, 120 ms here.
constexpr int kPeriodMs = 100;
constexpr double kDeliveredTarget = 0.995;
constexpr double kCoresTarget = 0.5;
constexpr double kRssTargetKib = 64;
constexpr double kLatencyTargetMs = kPeriodMs + 20;
constexpr double kCommandTargetMs = 50;
// The command target is judged on the row with exactly this N, so a run whose --n leaves out 256
// reports it as not measured.
constexpr int kCommandTargetN = 256;
// One output toggled at a time, round the modules: light next to the polling traffic.
constexpr int kToggleEveryMs = 20;
// A toggle not seen through by then is counted lost.
constexpr int kToggleGiveUpMs = 2000;
// Both bridges publish under this prefix, and the observer finds the module number in a topic by
// the prefix's length.
constexpr const char* kPrefix = "bench";
// At most this long after the warm-up for a backlog of messages to drain.
constexpr int kSettleSeconds = 15;

// The bridges a run can measure. floor-state: the floor publishing the gateway's snapshot
// too (at most every 500 ms, when something changed). sparkplug: the gateway once more,
// with the TOML of --sparkplug added to its configuration. floor-spread: the floor with its
// modules' ticks spread evenly over the period; the floor itself (like the library) starts
// each module's schedule when its connection is up, so that modules connected together
// share their wake-ups.
enum class Side { kGateway, kFloor, kFloorState, kFloorSpread, kPython, kSparkplug };
constexpr Side kAllSides[] = {Side::kGateway,    Side::kSparkplug,   Side::kFloor,
                              Side::kFloorState, Side::kFloorSpread, Side::kPython};

const char* SideName(Side side) {
  switch (side) {
    case Side::kGateway:
      return "gateway";
    case Side::kFloor:
      return "floor";
    case Side::kFloorState:
      return "floor-state";
    case Side::kFloorSpread:
      return "floor-spread";
    case Side::kPython:
      return "python";
    case Side::kSparkplug:
      return "sparkplug";
  }
  return "?";
}

bool IsGateway(Side side) {
  return side == Side::kGateway || side == Side::kSparkplug;
}

// The floor takes no commands.
bool TakesCommands(Side side) {
  return side != Side::kFloor && side != Side::kFloorState && side != Side::kFloorSpread;
}

struct Options {
  std::vector<int> counts = {100, 1000, 2000};
  double seconds = 10;
  double warmup = 2;
  int per_process = 128;
  int sim_threads = 2;
  std::string gateway = BRIVEX_GATEWAY_PROGRAM;
  std::vector<Side> sides = {Side::kGateway, Side::kFloor, Side::kFloorState, Side::kFloorSpread};
  // What --sparkplug names: added to the gateway's configuration for the sparkplug side.
  std::string sparkplug_toml;
  // Output toggles through commands. The floor takes none: they would put the gateway's
  // command work into the CPU ratio, so they are off unless asked for or no floor runs.
  std::optional<bool> toggles;
  // Seconds of the second window, in which perf counts system calls and context switches
  // (its tracepoint slows every system call a little: not in the CPU window).
  double perf_seconds = 3;
  bool Has(Side side) const { return std::find(sides.begin(), sides.end(), side) != sides.end(); }
  bool Toggles() const {
    return toggles.value_or(!Has(Side::kFloor) && !Has(Side::kFloorState) &&
                            !Has(Side::kFloorSpread));
  }
  // The gateway publishes by its default analog rule, as in a plant; its cycles come from
  // its own stats topic then (the Python bridge publishes every reply either way).
  bool deadband_rules = false;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A private directory for the broker's, the gateway's and the bridge's files.
class TempDir {
 public:
  // mkdtemp writes the chosen name over the X's in the string itself, hence the mutable buffer. On
  // failure path_ stays empty, which ok() reports and the destructor checks before it removes
  // anything.
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "gateway-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. Baseline and
  // Measure declare the directory ahead of their child processes, so it is destroyed after them.
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  // The temporary stream is closed at the end of its statement, so the text is in the file before
  // the path is handed to a child process. An existing file of that name is replaced, as happens
  // when StartBroker tries again.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binds to port 0 so that the kernel picks a free port, reads the choice back with getsockname and
// closes the socket. Nothing holds the port afterwards, one reason StartBroker makes several
// attempts. Returns 0 on failure.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// A completed TCP connect shows that something listens on the port; no MQTT is spoken. The
// connection is closed at once.
bool PortAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// mosquitto on a free loopback port, ended by its pid.
bool StartBroker(const TempDir& dir, ChildProcess* broker, int* port, std::string* why) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeLoopbackPort();
    if (*port == 0) continue;
    // Queues deep enough that the broker never drops a cycle the bridges published.
    const std::string config = dir.Write(
        "mosquitto.conf",
        "persistence false\nlistener " + std::to_string(*port) +
            " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 1000000\n"
            "max_queued_bytes 0\nset_tcp_nodelay true\nlog_type error\nlog_type warning\n");
    if (!broker->Start({"/usr/sbin/mosquitto", "-c", config}, 0, std::chrono::milliseconds(100),
                       why, dir.Path("mosquitto.log")))
      continue;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && !PortAccepts(*port))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (PortAccepts(*port)) return true;
    broker->Stop();
    *why = "mosquitto did not accept connections on port " + std::to_string(*port);
  }
  return false;
}

// The last line of a log, which goes with the run's directory.
std::string LastLine(const std::string& path) {
  // A file that is missing or empty gives "(nothing)". Blank lines are passed over, so an empty
  // line at the end does not hide the last message.
  std::ifstream file(path);
  std::string line, last = "(nothing)";
  for (int k = 0; k < 1000000 && std::getline(file, line); ++k)
    if (!line.empty()) last = line;
  return last;
}

// The number in the name is the module's index: 7 becomes m0007, and Observer::OnMessage turns it
// back into 7 to index its tables. Four digits cover the 4000 modules that --n accepts.
std::string ModuleName(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "m%04d", k);
  return name;
}

// Subscribes to what the bridge publishes and sends its commands: counts the analog
// messages (one per polling cycle), the modules online, and times output toggles.
class Observer {
 public:
  // The per-module tables get their size here, before Connect starts the network thread, and keep
  // it; OnMessage drops any index outside 0 to n - 1.
  explicit Observer(int n) : n_(n), toggles_(static_cast<size_t>(n)) {
    online_.assign(static_cast<size_t>(n), false);
  }
  // The callbacks hold a pointer to this object, so the network thread has to end before the
  // handle is destroyed and the members go. mosq_ is null when Connect was not called or could not
  // create the client.
  ~Observer() {
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, true);
      mosquitto_destroy(mosq_);
    }
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  bool Connect(int port, std::string* why) {
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) {
      *why = "mosquitto_new failed";
      return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc != 0) return;
      const std::string p = kPrefix;
      // The cycles at QoS 0 (their volume); the rarer changes at QoS 1.
      mosquitto_subscribe(m, nullptr, (p + "/+/ai/0").c_str(), 0);
      mosquitto_subscribe(m, nullptr, (p + "/+/status").c_str(), 1);
      mosquitto_subscribe(m, nullptr, (p + "/+/di/0").c_str(), 1);
      mosquitto_subscribe(m, nullptr, (p + "/+/do/0").c_str(), 1);
      mosquitto_subscribe(m, nullptr, (p + "/gateway/stats").c_str(), 1);
      // Only to count them: the snapshots are most of what goes out besides ai/0.
      mosquitto_subscribe(m, nullptr, (p + "/+/state").c_str(), 0);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Observer*>(self)->subscribed_.fetch_add(1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Observer*>(self)->OnMessage(m);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      *why = "the observer could not connect to the broker";
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && subscribed_.load() < kSubscriptions)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (subscribed_.load() < kSubscriptions)
      *why = "the observer's subscriptions were not acknowledged";
    return subscribed_.load() >= kSubscriptions;
  }

  // Waits, at most `limit`, until every module is online.
  bool WaitOnline(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && online_count_.load() < n_)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return online_count_.load() >= n_;
  }
  int Online() const { return online_count_.load(); }
  long AnalogMessages() const { return analog_.load(); }
  // Every message of a module's topics that the subscriptions take (ai/0, di/0, do/0,
  // status, state: the inputs and outputs but 0 stay as they are in a run).
  long ModuleMessages() const { return module_messages_.load(); }

  // Toggles output 0 of the next module that has none in flight.
  void ToggleNext() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // One full round at most, so nothing is sent when every module has a toggle in flight. At one
    // toggle per 20 ms, 20 modules each get a turn every 400 ms, while with 1000 modules a 10 s
    // window reaches 500 of them once.
    for (int tries = 0; tries < n_; ++tries) {
      next_ = (next_ + 1) % n_;
      Toggle& t = toggles_[static_cast<size_t>(next_)];
      // An overdue toggle is written off when its module's turn comes round again, and the module
      // is used for a new toggle in that same turn.
      if (t.pending && Ms(now - t.sent) > kToggleGiveUpMs) {
        ++lost_;
        t.pending = false;
        t.state = t.want;  // most likely where the output went
      }
      if (t.pending) continue;
      t.pending = true;
      t.got_do = t.got_di = false;
      // Asking for the opposite of the last known state makes both the output and the input wired
      // to it change, so each side has something new to publish.
      t.want = !t.state;
      // Stamped before the publish, so the time spent handing the command to the library is part
      // of the latency.
      t.sent = now;
      const std::string topic = std::string(kPrefix) + "/" + ModuleName(next_) + "/do/0/set";
      const char* payload = t.want ? "ON" : "OFF";
      mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(std::strlen(payload)),
                        payload, 1, false);
      ++sent_;
      return;
    }
  }

  // The gateway's own count of polling cycles, where it reports one: its reports' times and
  // counts since `from`.
  std::vector<std::pair<Clock::time_point, double>> StatsSince(Clock::time_point from) {
    // Copies under the lock because the network thread may append a report at any moment. The
    // reports stay in arrival order, so the caller can use the first and the last.
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Clock::time_point, double>> out;
    for (const auto& report : stats_)
      if (report.first >= from) out.push_back(report);
    return out;
  }

  // The three series come from two arrivals. With do/0 confirmed 12 ms after the publish and di/0
  // seen at 95 ms, command_ms gets 12, input_ms gets 95 and after_do_ms gets 83.
  struct Toggles {
    long sent = 0, lost = 0;
    std::vector<double> input_ms, command_ms, after_do_ms;
  };
  // What the toggles gave; the ones still in flight count as lost.
  Toggles TakeToggles() {
    // Returns a copy of the totals and resets nothing. A toggle with just one of its two messages
    // counts as lost here, though the sample of the message that did arrive stays in its series.
    std::lock_guard lock(mutex_);
    Toggles out;
    out.sent = sent_;
    out.lost = lost_;
    for (const Toggle& t : toggles_) out.lost += t.pending ? 1 : 0;
    out.input_ms = input_ms_;
    out.command_ms = command_ms_;
    out.after_do_ms = after_do_ms_;
    return out;
  }

 private:
  // A toggle is pending from its publish until both do/0 and di/0 have shown the wanted value, in
  // either order; then state takes that value. do_at and di_at mean something only while the
  // matching got_ flag is set.
  struct Toggle {
    bool state = false;  // output 0 starts off on a fresh simulator
    bool pending = false, want = false, got_do = false, got_di = false;
    Clock::time_point sent, do_at, di_at;
  };

  void OnMessage(const mosquitto_message* m) {
    const Clock::time_point now = Clock::now();
    const std::string topic = m->topic;
    if (topic == std::string(kPrefix) + "/gateway/stats") {
      OnStats(now, m);
      return;
    }
    const size_t start = std::strlen(kPrefix) + 2;  // "<prefix>/m"
    if (topic.size() <= start) return;
    const size_t slash = topic.find('/', start);
    if (slash == std::string::npos) return;
    const int k = std::atoi(topic.c_str() + start);
    if (k < 0 || k >= n_) return;
    module_messages_.fetch_add(1);
    const std::string rest = topic.substr(slash + 1);
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<size_t>(std::max(0, m->payloadlen)));
    if (rest == "ai/0") {
      analog_.fetch_add(1);
      return;
    }
    std::lock_guard lock(mutex_);
    if (rest == "status") {
      if (payload == "online" && !online_[static_cast<size_t>(k)]) {
        online_[static_cast<size_t>(k)] = true;
        online_count_.fetch_add(1);
      }
      return;
    }
    Toggle& t = toggles_[static_cast<size_t>(k)];
    if (!t.pending || payload != (t.want ? "ON" : "OFF")) return;
    // Too late: the toggle is lost (counted when the module's turn comes again).
    if (Ms(now - t.sent) > kToggleGiveUpMs) return;
    if (rest == "do/0" && !t.got_do) {
      t.got_do = true;
      t.do_at = now;
      command_ms_.push_back(Ms(now - t.sent));
    } else if (rest == "di/0" && !t.got_di) {
      t.got_di = true;
      t.di_at = now;
      input_ms_.push_back(Ms(now - t.sent));
    }
    if (t.got_do && t.got_di) {
      // Negative when a poll fell between the command's write and its read-back.
      after_do_ms_.push_back(Ms(t.di_at - t.do_at));
      t.pending = false;
      t.state = t.want;
    }
  }

  // {"polling_cycles": 4810, ...}: the modules' cycles summed, every few seconds.
  void OnStats(Clock::time_point now, const mosquitto_message* m) {
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<size_t>(std::max(0, m->payloadlen)));
    const std::string key = "\"polling_cycles\":";
    // Searches the text for the key instead of parsing the JSON. The colon must follow the quoted
    // name directly, while blanks after it are skipped by strtod. A payload without the key or
    // without a number adds no report.
    const size_t at = payload.find(key);
    if (at == std::string::npos) return;
    char* end = nullptr;
    const double cycles = std::strtod(payload.c_str() + at + key.size(), &end);
    if (end == payload.c_str() + at + key.size()) return;
    std::lock_guard lock(mutex_);
    stats_.emplace_back(now, cycles);
  }

  static constexpr int kSubscriptions = 6;
  const int n_;
  mosquitto* mosq_ = nullptr;
  std::vector<std::pair<Clock::time_point, double>> stats_;
  std::atomic<int> subscribed_{0};
  std::atomic<long> analog_{0};
  std::atomic<long> module_messages_{0};
  std::atomic<int> online_count_{0};
  std::mutex mutex_;
  std::vector<bool> online_;
  std::vector<Toggle> toggles_;
  int next_ = -1;
  long sent_ = 0, lost_ = 0;
  std::vector<double> input_ms_, command_ms_, after_do_ms_;
};

// --- A bridge's threads and system calls ---

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<long> Threads(pid_t pid) {
  std::vector<long> tids;
  std::error_code error;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator() && tids.size() < 4096;
       it.increment(error))
    tids.push_back(std::atol(it->path().filename().c_str()));
  std::sort(tids.begin(), tids.end());
  return tids;
}

// One thread's CPU so far (schedstat: nanoseconds on a CPU, finer than the clock ticks of
// stat) and its context switches, voluntary and not.
struct ThreadUsage {
  double cpu_s = 0;
  long switches = 0;
};

std::map<long, ThreadUsage> SampleThreads(pid_t pid) {
  std::map<long, ThreadUsage> out;
  for (long tid : Threads(pid)) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
    ThreadUsage& u = out[tid];
    u.cpu_s = std::atof(ReadText(base + "schedstat").c_str()) / 1e9;
    std::istringstream status(ReadText(base + "status"));
    std::string key;
    long value = 0;
    for (int k = 0; k < 200 && status >> key; ++k)
      if ((key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") &&
          status >> value)
        u.switches += value;
  }
  return out;
}

// The system call a thread waits in (/proc/.../syscall), by name for the few a bridge's
// threads wait in; "running" when it is on a CPU.
std::string WaitingIn(pid_t pid, long tid) {
  const std::string text =
      ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  if (text.rfind("running", 0) == 0) return "running";
  const long number = std::atol(text.c_str());
  switch (number) {
    case 0:
      return "read";
    case 1:
      return "write";
    case 7:
      return "poll";
    case 23:
      return "select";
    case 35:
      return "nanosleep";
    case 61:
      return "wait4";
    case 128:
      return "rt_sigtimedwait";
    case 202:
      return "futex";
    case 230:
      return "clock_nanosleep";
    case 232:
      return "epoll_wait";
    case 270:
      return "pselect6";
    case 271:
      return "ppoll";
    case 281:
      return "epoll_pwait";
    case 441:
      return "epoll_pwait2";
    default:
      return text.empty() ? "?" : "syscall " + std::to_string(number);
  }
}

// Counts of system calls and context switches per thread, from `perf stat --per-thread`
// over `seconds`; empty (and `why`) without perf or its tracepoint.
struct PerfCounts {
  std::map<long, double> syscalls, switches;
  std::string why;
};

PerfCounts CountWithPerf(pid_t pid, double seconds, const std::string& out_file) {
  PerfCounts counts;
  if (!std::filesystem::exists("/usr/bin/perf")) {
    counts.why = "no /usr/bin/perf";
    return counts;
  }
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f", seconds);
  ChildProcess perf;
  if (!perf.Start({"/usr/bin/perf", "stat", "-x,", "--per-thread", "-o", out_file, "-e",
                   "raw_syscalls:sys_enter,context-switches", "-p", std::to_string(pid), "--",
                   "/usr/bin/sleep", duration},
                  0, std::chrono::milliseconds(0), &counts.why, out_file + ".err")) {
    return counts;
  }
  if (!perf.Wait(std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 10000))) {
    perf.Stop();
    counts.why = "perf stat did not end";
    return counts;
  }
  // "name-tid,count,unit,event,...": the name may hold dashes, the tid follows the last.
  std::istringstream lines(ReadText(out_file));
  std::string line;
  for (int k = 0; k < 100000 && std::getline(lines, line); ++k) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    std::string field;
    for (int f = 0; f < 8 && std::getline(split, field, ','); ++f) fields.push_back(field);
    if (fields.size() < 4) continue;
    const size_t dash = fields[0].rfind('-');
    if (dash == std::string::npos) continue;
    const long tid = std::atol(fields[0].c_str() + dash + 1);
    const double value = std::atof(fields[1].c_str());
    if (fields[3].find("sys_enter") != std::string::npos) counts.syscalls[tid] += value;
    if (fields[3].find("context-switches") != std::string::npos) counts.switches[tid] += value;
  }
  if (counts.syscalls.empty())
    counts.why = "perf counted nothing (" + LastLine(out_file + ".err") + ")";
  return counts;
}

// One thread of a bridge over the window, per module-cycle.
struct ThreadRow {
  long tid = 0;
  std::string waits_in;  // the system call it was seen waiting in most
  double running = 0;    // share of the samples that found it on a CPU
  double us = 0, syscalls = -1, switches = 0;
};

struct Result {
  int n = 0;
  Side side = Side::kGateway;
  std::string skipped;   // why it was not measured; empty when it was
  bool settled = false;  // no backlog drained when the window began
  // From the gateway's stats topic, when it has one: cycles polled over those due, between
  // its first and last report after every module was online; 0 without two reports.
  double stats_delivered = 0;
  double stats_seconds = 0;
  double window = 0;
  double expected = 0;
  long seen = 0;
  double delivered = 0;
  double us_per_cycle = 0, cores = 0;  // the bridge process
  double broker_cores = 0, sim_cores = 0;
  long rss_kib = 0;
  double rss_per_module = 0;  // over the 0-module baseline
  // Input change to subscriber: from the command's confirmation (a little late) and from
  // its publish (early); the module's input changes in between.
  double input_p50 = 0, input_p99 = 0, after_do_p50 = 0, after_do_p99 = 0;
  double command_p50 = 0, command_p99 = 0;
  size_t latency_samples = 0, input_samples = 0, command_samples = 0;
  long toggles = 0, lost = 0;
  // Per module-cycle: messages a subscriber of the module topics got, system calls and
  // context switches of the bridge (from perf in the second window; -1 without it).
  double messages = 0, syscalls = -1, switches = -1;
  // The CPU again, as the sum of its threads' schedstat (nanoseconds, where /proc/<pid>/stat
  // counts clock ticks of 10 ms: too coarse for a small N).
  double us_sched = 0;
  std::string perf_why;  // why there are no system call counts
  long threads = 0;
  std::vector<ThreadRow> thread_rows;  // the threads that took CPU, most first
  bool Measured() const { return skipped.empty(); }
};

class Run {
 public:
  Run(const Options& o, std::mt19937& rng) : o_(o), rng_(rng) {}

  // The bridge process with no module: its memory is the baseline of the per-module figure.
  long Baseline(Side side, std::string* why) {
    // Returns 0 with the reason in *why when the broker or the bridge does not start. Measure
    // subtracts whatever is returned, so after a failure the whole memory of the process is spread
    // over the modules.
    TempDir dir;
    ChildProcess broker, bridge;
    int port = 0;
    if (!dir.ok() || !StartBroker(dir, &broker, &port, why)) return 0;
    if (!StartBridge(side, dir, port, {}, &bridge, why)) return 0;
    Sleep(1.5);
    return bridge.RssKib();
  }

  Result Measure(Side side, int n, long baseline_kib) {
    Result r;
    r.n = n;
    r.side = side;
    std::fprintf(stderr, "gateway_bench: %s, N=%d\n", SideName(side), n);
    TempDir dir;
    if (!dir.ok()) {
      r.skipped = "no temporary directory";
      return r;
    }
    ChildGroup sims;
    std::vector<std::string> addresses;
    if (!StartSimulators(n, &sims, &addresses, &r.skipped)) return r;
    ChildProcess broker, bridge;
    int port = 0;
    if (!StartBroker(dir, &broker, &port, &r.skipped)) return r;
    Observer observer(n);
    if (!observer.Connect(port, &r.skipped)) return r;
    if (!StartBridge(side, dir, port, addresses, &bridge, &r.skipped)) return r;
    if (!observer.WaitOnline(std::chrono::milliseconds(30000 + 50 * n))) {
      r.skipped = std::to_string(observer.Online()) + " of " + std::to_string(n) +
                  " modules online in time; the bridge's last words: " +
                  LastLine(dir.Path(std::string(SideName(side)) + ".log"));
      return r;
    }
    const Clock::time_point online = Clock::now();
    Sleep(o_.warmup);
    // What went out at the start (every module's outputs, inputs and status at once) may
    // still be draining: counted in the window, it would pass for cycles of the window.
    const double per_second = n * 1000.0 / kPeriodMs;
    for (int second = 0; second < kSettleSeconds; ++second) {
      const long before = observer.AnalogMessages();
      Sleep(1.0);
      if (static_cast<double>(observer.AnalogMessages() - before) <= per_second * 1.02) {
        r.settled = true;
        break;
      }
    }

    const bool toggling = o_.Toggles() && TakesCommands(side);
    const std::map<long, ThreadUsage> threads_start = SampleThreads(bridge.pid());
    std::map<long, std::map<std::string, int>> waits;
    const double bridge_start = bridge.CpuSeconds();
    const double broker_start = broker.CpuSeconds();
    const double sims_start = sims.CpuSeconds();
    const long analog_start = observer.AnalogMessages();
    const long messages_start = observer.ModuleMessages();
    const Clock::time_point from = Clock::now();
    const Clock::time_point to = from + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(o_.seconds));
    // Bounded by its count as well as by the clock. Every fifth step looks at what each of
    // the bridge's threads waits in.
    const long steps = static_cast<long>(o_.seconds * 1000 / kToggleEveryMs);
    for (long step = 0; step < steps && Clock::now() < to; ++step) {
      if (toggling) observer.ToggleNext();
      if (step % 5 == 0)
        for (long tid : Threads(bridge.pid())) ++waits[tid][WaitingIn(bridge.pid(), tid)];
      std::this_thread::sleep_until(from + std::chrono::milliseconds(kToggleEveryMs * (step + 1)));
    }
    std::this_thread::sleep_until(to);
    const Clock::time_point end = Clock::now();
    const long analog_end = observer.AnalogMessages();
    const long messages_end = observer.ModuleMessages();
    const double bridge_cpu = bridge.CpuSeconds() - bridge_start;
    const double broker_cpu = broker.CpuSeconds() - broker_start;
    const double sims_cpu = sims.CpuSeconds() - sims_start;
    const std::map<long, ThreadUsage> threads_end = SampleThreads(bridge.pid());
    // The second window: system calls and context switches, by perf.
    const long perf_analog_start = observer.AnalogMessages();
    const Clock::time_point perf_from = Clock::now();
    const PerfCounts perf = o_.perf_seconds > 0
                                ? CountWithPerf(bridge.pid(), o_.perf_seconds, dir.Path("perf.txt"))
                                : PerfCounts{{}, {}, "not asked for"};
    const double perf_window = Seconds(Clock::now() - perf_from);
    const long perf_analog = observer.AnalogMessages() - perf_analog_start;
    r.rss_kib = bridge.RssKib();
    const auto reports = observer.StatsSince(online);
    if (reports.size() >= 2) {
      r.stats_seconds = Seconds(reports.back().first - reports.front().first);
      const double due = n * r.stats_seconds * 1000.0 / kPeriodMs;
      if (due > 0) r.stats_delivered = (reports.back().second - reports.front().second) / due;
    }
    Sleep(0.5);  // the last toggles come through
    const Observer::Toggles toggles = observer.TakeToggles();

    r.window = Seconds(end - from);
    r.expected = n * r.window * 1000.0 / kPeriodMs;
    r.seen = analog_end - analog_start;
    r.delivered = static_cast<double>(r.seen) / r.expected;
    double cycles = static_cast<double>(r.seen);
    // The cycles of the perf window, counted the same way.
    double perf_cycles = static_cast<double>(perf_analog);
    // With Sparkplug on, ai/0 may no longer come on these topics.
    const bool sparkplug_count =
        side == Side::kSparkplug && static_cast<double>(r.seen) < r.expected / 2;
    if ((o_.deadband_rules && side == Side::kGateway) || sparkplug_count) {
      // ai/0 no longer comes every cycle: the gateway's own count is the only one.
      if (r.stats_seconds <= 0) {
        r.skipped =
            "no count of the cycles: ai/0 did not come every cycle and the stats "
            "topic did not report twice (--seconds 20 makes sure it does)";
        return r;
      }
      r.delivered = r.stats_delivered;
      cycles = r.stats_delivered * r.expected;
      perf_cycles = r.stats_delivered * n * perf_window * 1000.0 / kPeriodMs;
    }
    r.us_per_cycle = bridge_cpu * 1e6 / std::max(1.0, cycles);
    r.messages = static_cast<double>(messages_end - messages_start) / std::max(1.0, cycles);
    r.perf_why = perf.why;
    double syscalls = 0, switches = 0;
    for (const auto& [tid, count] : perf.syscalls) syscalls += count;
    for (const auto& [tid, count] : perf.switches) switches += count;
    if (!perf.syscalls.empty()) {
      r.syscalls = syscalls / std::max(1.0, perf_cycles);
      r.switches = switches / std::max(1.0, perf_cycles);
    }
    r.threads = static_cast<long>(threads_end.size());
    for (const auto& [tid, usage] : threads_end) {
      const auto before = threads_start.find(tid);
      ThreadRow row;
      row.tid = tid;
      row.us = (usage.cpu_s - (before == threads_start.end() ? 0 : before->second.cpu_s)) * 1e6 /
               std::max(1.0, cycles);
      row.switches =
          static_cast<double>(usage.switches -
                              (before == threads_start.end() ? 0 : before->second.switches)) /
          std::max(1.0, cycles);
      if (const auto it = perf.syscalls.find(tid); it != perf.syscalls.end())
        row.syscalls = it->second / std::max(1.0, perf_cycles);
      int samples = 0, most = 0;
      for (const auto& [call, count] : waits[tid]) {
        samples += count;
        if (call == "running") {
          row.running = count;
        } else if (count > most) {
          most = count;
          row.waits_in = call;
        }
      }
      row.running = samples > 0 ? row.running / samples : 0;
      r.thread_rows.push_back(row);
    }
    for (const ThreadRow& row : r.thread_rows) r.us_sched += row.us;
    std::sort(r.thread_rows.begin(), r.thread_rows.end(),
              [](const ThreadRow& a, const ThreadRow& b) { return a.us > b.us; });
    r.cores = bridge_cpu / r.window;
    r.broker_cores = broker_cpu / r.window;
    r.sim_cores = sims_cpu / r.window;
    r.rss_per_module = static_cast<double>(r.rss_kib - baseline_kib) / n;
    r.input_p50 = bench::Percentile(toggles.input_ms, 0.5);
    r.input_p99 = bench::Percentile(toggles.input_ms, 0.99);
    r.after_do_p50 = bench::Percentile(toggles.after_do_ms, 0.5);
    r.after_do_p99 = bench::Percentile(toggles.after_do_ms, 0.99);
    r.latency_samples = toggles.after_do_ms.size();
    r.input_samples = toggles.input_ms.size();
    r.command_samples = toggles.command_ms.size();
    r.command_p50 = bench::Percentile(toggles.command_ms, 0.5);
    r.command_p99 = bench::Percentile(toggles.command_ms, 0.99);
    r.toggles = toggles.sent;
    r.lost = toggles.lost;
    return r;
  }

 private:
  bool StartSimulators(int n, ChildGroup* sims, std::vector<std::string>* addresses,
                       std::string* why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Another test of this machine may hold an address of the block: another block then.
      const uint32_t base = bench::RandomLoopbackBlock(rng_, static_cast<uint32_t>(n));
      bool started = true;
      addresses->clear();
      for (int first = 0; first < n && started; first += o_.per_process) {
        const int count = std::min(o_.per_process, n - first);
        started = sims->Add().Start({BRIVEX_SIM_PROGRAM, "--address",
                                     bench::LoopbackText(base + static_cast<uint32_t>(first)),
                                     "--count", std::to_string(count), "--threads",
                                     std::to_string(o_.sim_threads), "--outputs-to-inputs"},
                                    count, std::chrono::milliseconds(10000 + 20 * count), why);
        if (!started) break;
        // The addresses are collected in the order the simulators report them, and the position in
        // this list becomes the module's index and name. The 6 is the length of "ready " with its
        // blank.
        for (const std::string& line : sims->At(sims->Size() - 1).ReadyLines())
          addresses->push_back(line.substr(6));  // "ready <address>"
      }
      // Fewer or more addresses than modules fail the attempt too, because StartBridge takes its
      // module count from this list.
      if (started && static_cast<int>(addresses->size()) == n) return true;
      sims->Stop();
    }
    return false;
  }

  bool StartBridge(Side side, const TempDir& dir, int port,
                   const std::vector<std::string>& addresses, ChildProcess* bridge,
                   std::string* why) {
    const int n = static_cast<int>(addresses.size());
    const std::string log = dir.Path(std::string(SideName(side)) + ".log");
    if (IsGateway(side)) {
      std::string toml = "[mqtt]\nurl = \"mqtt://127.0.0.1:" + std::to_string(port) +
                         "\"\nprefix = \"" + kPrefix + "\"\nclient_id = \"gateway-bench\"\n";
      // Analog input 0 on every reply that moved it at all (the simulator's drifts): one
      // message per cycle to count.
      for (int k = 0; k < n; ++k) {
        toml += "\n[[module]]\nname = \"" + ModuleName(k) + "\"\naddress = \"" +
                addresses[static_cast<size_t>(k)] + "\"\nperiod_ms = " + std::to_string(kPeriodMs) +
                "\nanalog_inputs = [0]\ncommandable_outputs = \"all\"\n" +
                (o_.deadband_rules ? "" : "deadband = 0\nmin_interval_ms = 0\n");
      }
      // The second gateway configuration, as --sparkplug gives it.
      if (side == Side::kSparkplug) toml += "\n" + o_.sparkplug_toml + "\n";
      const std::string config = dir.Write("gateway.toml", toml);
      return bridge->Start({o_.gateway, "--config", config}, 0, std::chrono::milliseconds(100), why,
                           log);
    }
    std::string listing;
    for (int k = 0; k < n; ++k)
      listing += ModuleName(k) + " " + addresses[static_cast<size_t>(k)] + "\n";
    const std::string modules = dir.Write("modules.txt", listing);
    if (!TakesCommands(side)) {
      std::vector<std::string> argv = {FLOOR_BRIDGE_PROGRAM,
                                       "--port",
                                       std::to_string(port),
                                       "--prefix",
                                       kPrefix,
                                       "--modules",
                                       modules,
                                       "--period-ms",
                                       std::to_string(kPeriodMs),
                                       "--analog",
                                       "0",
                                       "--lifetime",
                                       "7200"};
      if (side == Side::kFloorState) {
        argv.push_back("--state-ms");
        argv.push_back("500");  // the gateway's kStateMinInterval
      }
      if (side == Side::kFloorSpread) argv.push_back("--spread");
      return bridge->Start(argv, 1, std::chrono::milliseconds(30000 + 20 * n), why, log);
    }
    return bridge->Start(
        {"/usr/bin/python3", PYTHON_BRIDGE_SCRIPT, "--port", std::to_string(port), "--prefix",
         kPrefix, "--modules", modules, "--period-ms", std::to_string(kPeriodMs), "--analog", "0"},
        1, std::chrono::milliseconds(70000 + 60 * n), why, log);
  }

  const Options& o_;
  std::mt19937& rng_;
};

const Result* Find(const std::vector<Result>& results, int n, Side side) {
  // A row that was skipped is treated like one that was never run, so callers have a single null
  // case to handle.
  for (const Result& r : results)
    if (r.n == n && r.side == side && r.Measured()) return &r;
  return nullptr;
}

const Result* Largest(const std::vector<Result>& results, Side side) {
  const Result* best = nullptr;
  for (const Result& r : results)
    if (r.side == side && r.Measured() && (best == nullptr || r.n > best->n)) best = &r;
  return best;
}

// "p50 / p99", or "-" without a sample.
std::string Pair(size_t samples, double p50, double p99) {
  // Without this an empty series would print as 0.0 / 0.0 and look like a perfect latency.
  if (samples == 0) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.1f / %.1f", p50, p99);
  return text;
}

void PrintTable(const std::vector<Result>& results) {
  std::printf("\n  %5s %-12s %8s %8s %9s %8s %6s %6s %6s %8s %14s %14s %13s %9s\n", "N", "side",
              "expected", "seen", "delivered", "us/cycle", "cores", "broker", "sims", "KiB/mod",
              "in->sub ms", "in->sub ms", "command ms", "toggles");
  std::printf("  %5s %-12s %8s %8s %9s %8s %6s %6s %6s %8s %14s %14s %13s %9s\n", "", "", "", "",
              "", "", "", "cores", "cores", "", "from do p50/99", "from set", "p50 / p99",
              "(lost)");
  for (const Result& r : results) {
    if (!r.Measured()) {
      std::printf("  %5d %-12s not measured: %s\n", r.n, SideName(r.side), r.skipped.c_str());
      continue;
    }
    const std::string after_do = Pair(r.latency_samples, r.after_do_p50, r.after_do_p99);
    const std::string input = Pair(r.input_samples, r.input_p50, r.input_p99);
    const std::string command = Pair(r.command_samples, r.command_p50, r.command_p99);
    char toggles[32], delivered[32];
    std::snprintf(delivered, sizeof delivered, "%s%.4f", r.settled ? "" : "*", r.delivered);
    std::snprintf(toggles, sizeof toggles, "%ld (%ld)", r.toggles, r.lost);
    std::printf("  %5d %-12s %8.0f %8ld %9s %8.1f %6.3f %6.3f %6.3f %8.1f %14s %14s %13s %9s\n",
                r.n, SideName(r.side), r.expected, r.seen, delivered, r.us_per_cycle, r.cores,
                r.broker_cores, r.sim_cores, r.rss_per_module, after_do.c_str(), input.c_str(),
                command.c_str(), toggles);
  }
}

// The gateway's own count, beside the subscriber's.
void PrintStats(const std::vector<Result>& results) {
  std::printf("\nCycles by the gateway's own count (polling_cycles of %s/gateway/stats)\n",
              kPrefix);
  for (const Result& r : results) {
    if (!IsGateway(r.side) || !r.Measured()) continue;
    if (r.stats_seconds <= 0)
      std::printf("  N=%-5d %-9s no two reports (no stats topic, or it reported once)\n", r.n,
                  SideName(r.side));
    else
      std::printf("  N=%-5d %-9s %.4f of the cycles due, over %.1f s between two reports\n", r.n,
                  SideName(r.side), r.stats_delivered, r.stats_seconds);
  }
}

void PrintTarget(const std::string& what, const std::string& figures, bool met) {
  std::printf("  %-46s %-38s %s\n", what.c_str(), figures.c_str(), met ? "PASS" : "FAIL");
}

void PrintNotMeasured(const std::string& what, const std::string& why) {
  std::printf("  %-46s %-38s not measured\n", what.c_str(), why.c_str());
}

// What each bridge costs per module-cycle, and the ratios to the floor.
void PrintFloorTable(const std::vector<Result>& results, const Options& o) {
  std::printf(
      "\nPer module-cycle (CPU: the bridge's threads' time on a CPU, "
      "/proc/<pid>/task/*/schedstat,\n"
      "  over the CPU window, and the ratios of it; syscalls and switches: perf stat -e\n"
      "  raw_syscalls:sys_enter,context-switches over its threads, a second window of %.1f s;\n"
      "  msgs: the messages a subscriber of the module topics got, CPU window)\n",
      o.perf_seconds);
  std::printf("  %5s %-12s %9s %9s %7s %9s %9s %7s %8s %9s %10s\n", "N", "side", "delivered",
              "us/cycle", "msgs", "syscalls", "switches", "threads", "÷ floor", "÷ f-state",
              "÷ f-spread");
  for (const Result& r : results) {
    if (!r.Measured()) continue;
    auto ratio = [&](Side floor) {
      const Result* f = Find(results, r.n, floor);
      char text[16] = "-";
      if (f != nullptr && f->us_sched > 0 && f != &r)
        std::snprintf(text, sizeof text, "%.2f", r.us_sched / f->us_sched);
      return std::string(text);
    };
    char syscalls[16] = "-", switches[16] = "-";
    if (r.syscalls >= 0) std::snprintf(syscalls, sizeof syscalls, "%.2f", r.syscalls);
    if (r.switches >= 0) std::snprintf(switches, sizeof switches, "%.2f", r.switches);
    std::printf("  %5d %-12s %9.4f %9.1f %7.3f %9s %9s %7ld %8s %9s %10s\n", r.n, SideName(r.side),
                r.delivered, r.us_sched, r.messages, syscalls, switches, r.threads,
                ratio(Side::kFloor).c_str(), ratio(Side::kFloorState).c_str(),
                ratio(Side::kFloorSpread).c_str());
    if (r.syscalls < 0)
      std::printf("  %5s %-12s (no system call counts: %s)\n", "", "", r.perf_why.c_str());
  }
}

// Where a gateway's CPU goes, thread by thread: what each waits in tells which it is (the
// library's event thread in epoll_wait, libmosquitto's loop in select, the hand-over, the
// pool and the housekeeping in futex).
void PrintThreads(const std::vector<Result>& results) {
  for (const Result& r : results) {
    if (!r.Measured() || !IsGateway(r.side)) continue;
    std::printf(
        "\n%s N=%d, threads that took CPU (schedstat; waits in: the system call most\n"
        "  often found waiting in, sampled every %d ms; running: share of samples on a CPU)\n",
        SideName(r.side), r.n, 5 * kToggleEveryMs);
    std::printf("  %8s %-14s %8s %9s %9s %9s\n", "tid", "waits in", "running", "us/cycle",
                "syscalls", "switches");
    double shown = 0;
    for (const ThreadRow& t : r.thread_rows) {
      if (t.us < 0.05) continue;
      shown += t.us;
      char syscalls[16] = "-";
      if (t.syscalls >= 0) std::snprintf(syscalls, sizeof syscalls, "%.2f", t.syscalls);
      std::printf("  %8ld %-14s %8.2f %9.2f %9s %9.2f\n", t.tid, t.waits_in.c_str(), t.running,
                  t.us, syscalls, t.switches);
    }
    std::printf("  %8s %-14s %8s %9.2f   (all threads: %.2f)\n", "", "sum", "", shown, r.us_sched);
  }
}

void PrintSummary(const std::vector<Result>& results, const Options& o) {
  if (o.Has(Side::kGateway) && o.Has(Side::kPython)) {
    std::printf("\nCPU per module-cycle, gateway / python\n");
    for (int n : o.counts) {
      const Result* g = Find(results, n, Side::kGateway);
      const Result* p = Find(results, n, Side::kPython);
      if (g == nullptr || p == nullptr || p->us_per_cycle <= 0) {
        std::printf("  N=%-5d not measured on both sides\n", n);
        continue;
      }
      std::printf("  N=%-5d %.1f / %.1f us = %.3f\n", n, g->us_per_cycle, p->us_per_cycle,
                  g->us_per_cycle / p->us_per_cycle);
    }
  }
  for (Side gateway : {Side::kGateway, Side::kSparkplug}) {
    if (!o.Has(gateway)) continue;
    for (Side floor : {Side::kFloor, Side::kFloorState, Side::kFloorSpread}) {
      if (!o.Has(floor)) continue;
      std::printf("\nCPU per module-cycle (schedstat), %s / %s\n", SideName(gateway),
                  SideName(floor));
      for (int n : o.counts) {
        const Result* g = Find(results, n, gateway);
        const Result* f = Find(results, n, floor);
        if (g == nullptr || f == nullptr || f->us_sched <= 0) {
          std::printf("  N=%-5d not measured on both sides\n", n);
          continue;
        }
        std::printf("  N=%-5d %.1f / %.1f us = %.3f\n", n, g->us_sched, f->us_sched,
                    g->us_sched / f->us_sched);
      }
    }
  }
  std::printf("\nHighest N delivering >= %.1f %% (of the N measured, each smaller one too)\n",
              kDeliveredTarget * 100);
  for (Side side : o.sides) {
    int highest = 0;
    std::string stop = "every N measured delivered";
    for (int n : o.counts) {
      const Result* r = Find(results, n, side);
      if (r == nullptr) {
        stop = "N=" + std::to_string(n) + " not measured";
        break;
      }
      if (r->delivered < kDeliveredTarget) {
        char text[64];
        std::snprintf(text, sizeof text, "N=%d delivered %.4f", n, r->delivered);
        stop = text;
        break;
      }
      highest = n;
    }
    std::printf("  %-12s %5d   (%s)\n", SideName(side), highest, stop.c_str());
  }

  if (!o.Has(Side::kGateway)) return;
  std::printf("\nTargets (the gateway)\n");
  char text[96];
  if (const Result* r = Find(results, 1000, Side::kGateway)) {
    std::snprintf(text, sizeof text, "%.4f", r->delivered);
    PrintTarget("N=1000: cycles delivered >= 99.5 %", text, r->delivered >= kDeliveredTarget);
  } else {
    PrintNotMeasured("N=1000: cycles delivered >= 99.5 %", "N=1000 not measured");
  }
  if (const Result* r = Largest(results, Side::kGateway)) {
    const std::string at = " (N=" + std::to_string(r->n) + ")";
    std::snprintf(text, sizeof text, "%.3f%s", r->cores, at.c_str());
    PrintTarget("gateway CPU <= 0.5 core", text, r->cores <= kCoresTarget);
    std::snprintf(text, sizeof text, "%.1f KiB%s", r->rss_per_module, at.c_str());
    PrintTarget("RSS <= 64 KiB per module", text, r->rss_per_module <= kRssTargetKib);
    if (r->latency_samples == 0)
      std::snprintf(text, sizeof text, "no change arrived%s", at.c_str());
    else
      std::snprintf(text, sizeof text, "%.1f ms (from set %.1f)%s", r->after_do_p99, r->input_p99,
                    at.c_str());
    PrintTarget("input -> subscriber p99 <= period + 20 ms", text,
                r->latency_samples > 0 && r->after_do_p99 <= kLatencyTargetMs);
  } else {
    PrintNotMeasured("gateway CPU, RSS, input -> subscriber", "no N measured");
  }
  if (const Result* r = Find(results, kCommandTargetN, Side::kGateway)) {
    if (r->command_samples == 0)
      std::snprintf(text, sizeof text, "no command confirmed");
    else
      std::snprintf(text, sizeof text, "%.1f ms", r->command_p99);
    PrintTarget("N=256: command round trip p99 <= 50 ms", text,
                r->command_samples > 0 && r->command_p99 <= kCommandTargetMs);
  } else {
    PrintNotMeasured("N=256: command round trip p99 <= 50 ms", "N=256 not measured");
  }
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--quick") {
      o->counts = {20};
      o->seconds = 3;
      o->warmup = 1;
    } else if (arg == "--deadband-rules") {
      o->deadband_rules = true;
    } else if (arg == "--gateway-only") {
      o->sides = {Side::kGateway};
    } else if (arg == "--python-only") {
      o->sides = {Side::kPython};
    } else if (arg == "--toggles") {
      o->toggles = true;
    } else if (arg == "--no-toggles") {
      o->toggles = false;
    } else if (arg == "--perf-seconds" && value != nullptr) {
      o->perf_seconds = std::atof(value);
      if (o->perf_seconds < 0 || o->perf_seconds > 60) return false;
      ++i;
    } else if (arg == "--sides" && value != nullptr) {
      o->sides.clear();
      std::istringstream list(value);
      std::string name;
      for (int k = 0; k < 8 && std::getline(list, name, ','); ++k) {
        bool known = false;
        for (Side side : kAllSides)
          if (name == SideName(side) && !o->Has(side)) {
            o->sides.push_back(side);
            known = true;
          }
        if (!known) return false;
      }
      ++i;
    } else if (arg == "--sparkplug" && value != nullptr) {
      // A file of TOML for the second gateway configuration; the sparkplug side runs with it.
      std::ifstream file(value);
      if (!file) return false;
      o->sparkplug_toml.assign(std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>());
      if (!o->Has(Side::kSparkplug)) o->sides.push_back(Side::kSparkplug);
      ++i;
    } else if (arg == "--seconds" && value != nullptr) {
      o->seconds = std::atof(value);
      if (o->seconds < 1 || o->seconds > 300) return false;
      ++i;
    } else if (arg == "--warmup" && value != nullptr) {
      o->warmup = std::atof(value);
      if (o->warmup < 0 || o->warmup > 60) return false;
      ++i;
    } else if (arg == "--n" && value != nullptr) {
      // Up to a plant of ten thousand modules (the descriptor limit permitting).
      if (!bench::ParseCounts(value, 10000, &o->counts)) return false;
      ++i;
    } else if (arg == "--gateway" && value != nullptr) {
      o->gateway = value;
      ++i;
    } else {
      return false;
    }
  }
  // The sparkplug side is the gateway with the configuration --sparkplug gives.
  if (o->Has(Side::kSparkplug) && o->sparkplug_toml.empty()) return false;
  // In the order of kAllSides: each gateway row just before its floor rows.
  std::vector<Side> ordered;
  for (Side side : kAllSides)
    if (o->Has(side)) ordered.push_back(side);
  o->sides = ordered;
  return !o->sides.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: gateway_bench [--n 100,1000,2000 (each 1..10000)] [--seconds S (1..300)] "
                 "[--warmup S] [--quick]\n"
                 "                     [--sides gateway,floor,floor-state,python,sparkplug] "
                 "[--sparkplug FILE]\n"
                 "                     [--toggles | --no-toggles] [--perf-seconds S] "
                 "[--gateway PATH]\n"
                 "                     [--gateway-only | --python-only] [--deadband-rules]\n");
    return 2;
  }
  // Every step is bounded on its own; this bounds the whole run besides.
  const int sides = static_cast<int>(o.sides.size());
  double budget = sides * 60;  // the baselines
  for (int n : o.counts)
    budget += sides * (60 + 0.35 * n + o.warmup + kSettleSeconds + o.seconds + o.perf_seconds + 40);
  alarm(static_cast<unsigned>(budget));

  // A thousand modules: a connection each in the bridge, and the simulators' sockets.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  // Before any thread: the bridge's Python finds the package and the library of this build.
  setenv("BRIVEX_LIBRARY", BRIVEX_LIBRARY_FILE, 0);
  setenv("PYTHONPATH", PYTHON_PACKAGE_DIR, 1);

  mosquitto_lib_init();
  std::mt19937 rng{std::random_device{}()};
  Run run(o, rng);
  const std::string load_start = bench::LoadAverage();
  std::map<Side, long> baseline;
  std::map<Side, std::string> baseline_why;
  for (Side side : o.sides) baseline[side] = run.Baseline(side, &baseline_why[side]);
  std::vector<Result> results;
  for (int n : o.counts)
    for (Side side : o.sides) results.push_back(run.Measure(side, n, baseline[side]));
  mosquitto_lib_cleanup();

  std::printf("Gateway at scale: N modules polled every %d ms, bridged to a mosquitto broker\n",
              kPeriodMs);
  std::printf("  modules   brivex-sim --outputs-to-inputs, at most %d per process, --threads %d\n",
              o.per_process, o.sim_threads);
  auto why = [&](Side side) {
    return baseline_why[side].empty() ? std::string() : " (" + baseline_why[side] + ")";
  };
  if (o.Has(Side::kGateway))
    std::printf("  gateway   %s, 0-module RSS %ld KiB%s\n", o.gateway.c_str(),
                baseline[Side::kGateway], why(Side::kGateway).c_str());
  if (o.Has(Side::kSparkplug))
    std::printf(
        "  sparkplug the gateway with the --sparkplug TOML added; its cycles counted as ai/0\n"
        "            messages while it publishes them, else from its stats topic; 0-module\n"
        "            RSS %ld KiB%s\n",
        baseline[Side::kSparkplug], why(Side::kSparkplug).c_str());
  if (o.Has(Side::kFloor) || o.Has(Side::kFloorState) || o.Has(Side::kFloorSpread))
    std::printf(
        "  floor     bench/floor_bridge: one thread, one epoll set for the modules and the\n"
        "            broker (libmosquitto's loop_read/write/misc on that thread); the library's\n"
        "            polling request and the outputs' read after each reply, byte for byte;\n"
        "            ai/0, di, do and status as the gateway publishes them (QoS 1, retained);\n"
        "            floor-state adds the gateway's snapshot (at most every 500 ms, on change);\n"
        "            each module's schedule starts when its connection is up (the modules\n"
        "            connect together and share wake-ups), floor-spread spreads them evenly\n"
        "            0-module RSS %ld KiB%s\n",
        baseline[o.Has(Side::kFloor) ? Side::kFloor : Side::kFloorState],
        why(o.Has(Side::kFloor) ? Side::kFloor : Side::kFloorState).c_str());
  if (o.Has(Side::kPython))
    std::printf(
        "  python    bench/python_bridge.py, a thread per module, paho; 0-module RSS %ld "
        "KiB%s\n",
        baseline[Side::kPython], why(Side::kPython).c_str());
  std::printf(
      "  polled    INPUTS, WARNINGS and analog input 0 per cycle (every side alike); the\n"
      "            gateway and the floor read the outputs after each polling reply\n");
  std::printf("  sides     measured one after the other for each N, in one run\n");
  std::printf("  toggles   %s\n", o.Toggles()
                                      ? "on for the sides that take commands (the floor takes none)"
                                      : "off (--toggles for latencies and command round trips)");
  if (o.deadband_rules)
    std::printf(
        "  rules     the gateway publishes ai/0 by its default rule (0.05 V, at most every 1 s):\n"
        "            its delivered and us/cycle come from its stats topic's polling_cycles\n");
  std::printf(
      "  cycles    counted as ai/0 messages at a subscriber: analog input 0 published on "
      "every\n            reply that moved it (deadband 0, min_interval_ms 0; the "
      "simulator's input\n            drifts); the gateway's own count, where it reports one, "
      "below the table\n");
  std::printf(
      "  in->sub   output 0 toggled by do/0/set; the input follows it at the simulator "
      "when the\n            output is written. To the di/0 message from the confirmed "
      "do/0 message (the\n            target's figure; negative when a poll fell between "
      "the write and its\n            read-back) and from the do/0/set publish (it "
      "includes the command's way in)\n");
  std::printf(
      "  command   from the do/0/set publish to the confirmed do/0 message; one "
      "toggle every %d ms\n",
      kToggleEveryMs);
  std::printf(
      "  window    %.1f s per row after %.1f s of warm-up (all modules online), once "
      "ai/0 comes\n            no faster than the polling (a backlog drained; at "
      "most %d s more; * when not)\n",
      o.seconds, o.warmup, kSettleSeconds);
  std::printf("  machine   %u CPUs, load average %s at the start, %s at the end\n",
              std::thread::hardware_concurrency(), load_start.c_str(),
              bench::LoadAverage().c_str());
  std::printf("  descriptor limit: soft %llu (was %llu)\n",
              static_cast<unsigned long long>(limit.rlim_cur),
              static_cast<unsigned long long>(was));
  PrintTable(results);
  if (o.Has(Side::kGateway) || o.Has(Side::kSparkplug)) PrintStats(results);
  PrintFloorTable(results, o);
  PrintThreads(results);
  PrintSummary(results, o);
  return 0;
}
