// The floor gateway_bench measures brivex-gateway against: the least a bridge can do for the
// same traffic. One thread and one epoll set hold every module connection and the broker
// connection (libmosquitto driven by mosquitto_loop_read/write/misc, no thread of its own).
// Each module gets, every period, the polling request the library sends for the gateway
// (INPUTS, WARNINGS and the analog inputs asked for, one read frame) and, after its answer,
// the read of the outputs the gateway asks for after each polling reply. The values go out
// as the gateway publishes them: QoS 1, retained, the same topics and payloads (ai/<k> on
// every reply that moved it, di/<n> and do/<n> on change, status once). With --state-ms,
// the gateway's snapshot too, at most that often and only when something changed.
//
//   floor_bridge --port P --prefix X --modules FILE [--period-ms 100] [--analog 0[,1..]]
//                [--state-ms MS] [--lifetime S] [--spread]
//
// FILE holds one "name address" per line. Prints "ready <count>" once every module has
// answered its first poll, and runs until SIGTERM or SIGINT, or its lifetime is over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "Commanagement/register_table.h"
#include "Commanagement/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kModulePort = 8010;
constexpr int kKeepaliveS = 30;  // the gateway's default
// The gateway's cap of unacknowledged QoS 1 messages (mqtt_link.h).
constexpr int kMaxInflight = 500;
// An exchange unanswered this long is given up and the connection reopened.
constexpr std::chrono::milliseconds kAnswerWait{3000};
constexpr std::chrono::milliseconds kReopenAfter{1000};
// The gateway's default max_interval_ms of an analog input.
constexpr std::chrono::milliseconds kAnalogMaxInterval{60000};
constexpr int kMaxEvents = 256;

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

struct Options {
  int port = 0;
  std::string prefix;
  std::string modules;
  int period_ms = 100;
  uint16_t analog = 1;  // bit k: analog input k
  int state_ms = 0;     // 0: no snapshot
  int lifetime_s = 3600;
  bool spread = false;
};

enum class Phase { Closed, Connecting, Idle, Polling, Outputs };

struct Module {
  std::string name, base;  // base: "<prefix>/<name>/"
  sockaddr_in address{};
  int fd = -1;
  Phase phase = Phase::Closed;
  Clock::time_point asked{};   // when the exchange under way was sent
  Clock::time_point reopen{};  // Closed: when to connect again
  bool tick_waiting = false;   // a polling tick fell while an exchange was under way
  bool answered = false;       // its first poll has been answered
  unsigned generation = 0;     // of its connection, for its ticks
  std::array<uint8_t, 512> buffer{};
  size_t held = 0;
  // The values as published.
  bool inputs_known = false, outputs_known = false;
  uint16_t inputs = 0, outputs = 0;
  uint32_t warnings = 0;
  std::array<bool, 16> analog_published{};
  std::array<double, 16> analog_value{};
  std::array<Clock::time_point, 16> analog_at{};
  bool state_dirty = false;
  Clock::time_point state_at{};
};

class Floor {
 public:
  explicit Floor(const Options& o) : o_(o), period_(std::chrono::milliseconds(o.period_ms)) {}
  ~Floor() {
    for (Module& m : modules_)
      if (m.fd >= 0) close(m.fd);
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_destroy(mosq_);
    }
    if (epoll_ >= 0) close(epoll_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  bool Load(std::string* why) {
    std::ifstream file(o_.modules);
    std::string name, address;
    for (int line = 0; line < 100000 && file >> name >> address; ++line) {
      Module& m = modules_.emplace_back();
      m.name = name;
      m.base = o_.prefix + "/" + name + "/";
      m.address.sin_family = AF_INET;
      m.address.sin_port = htons(kModulePort);
      if (inet_pton(AF_INET, address.c_str(), &m.address.sin_addr) != 1) {
        *why = "not an address: " + address;
        return false;
      }
    }
    BuildRequests();
    return true;
  }

  bool ConnectBroker(std::string* why) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    mosq_ = mosquitto_new("floor-bench", true, this);
    if (epoll_ < 0 || mosq_ == nullptr) {
      *why = "no epoll set or MQTT client";
      return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, kMaxInflight);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      static_cast<Floor*>(self)->broker_ok_ = rc == 0;
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", o_.port, kKeepaliveS) != MOSQ_ERR_SUCCESS) {
      *why = "cannot connect to the broker";
      return false;
    }
    broker_fd_ = mosquitto_socket(mosq_);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kBroker;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, broker_fd_, &event) != 0) {
      *why = "the broker's socket cannot be watched";
      return false;
    }
    // The CONNACK, through the same loop.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!broker_ok_ && !g_stop && Clock::now() < deadline && Step(50)) {
    }
    if (!broker_ok_) *why = "the broker did not accept the connection";
    return broker_ok_;
  }

  int Run() {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(o_.lifetime_s);
    // Each module's schedule starts when its connection is up, as the library's polling
    // does: a cycle at once, then one per period. With --spread the ticks are spread evenly
    // over one period instead (every cycle then wakes the thread on its own).
    const size_t n = modules_.size();
    running_ = true;
    for (size_t k = 0; k < n; ++k) {
      if (o_.spread)
        ticks_.push_back(
            {start + period_ * static_cast<long>(k) / static_cast<long>(n), k, kAnyGeneration});
      Connect(modules_[k], start);
    }
    // Bounded by the lifetime, and by a count far above what it allows (a wake-up per
    // module tick at most, and the wake-ups of the broker link).
    const long max_steps =
        1000L + 8L * static_cast<long>(n + 1) * o_.lifetime_s * 1000L / std::max(1, o_.period_ms) +
        200000L * o_.lifetime_s;
    bool ready_said = false;
    for (long step = 0; step < max_steps && !g_stop; ++step) {
      const Clock::time_point now = Clock::now();
      if (now >= end) break;
      if (!ready_said && answered_ == n) {
        std::printf("ready %zu\n", n);
        std::fflush(stdout);
        ready_said = true;
      }
      int wait_ms = 1000;
      if (!ticks_.empty()) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(ticks_.front().due - now);
        wait_ms = static_cast<int>(std::clamp<long>(until.count(), 0, 1000));
      }
      if (!Step(wait_ms)) return 1;
    }
    return 0;
  }

 private:
  static constexpr uint64_t kBroker = ~uint64_t{0};
  // A tick belongs to one connection of its module (its generation): a reconnection
  // starts a new schedule, and the old one's ticks are dropped as they come.
  static constexpr unsigned kAnyGeneration = ~0u;
  struct Tick {
    Clock::time_point due;
    size_t module;
    unsigned generation;
  };

  void BuildRequests() {
    // The library's polled read frame: the polled registers marked, in polling order.
    std::vector<uint8_t> polled;
    for (uint8_t address : wire::kPolledAddresses) {
      const bool analog = address >= wire::INPUTVOLTAGEVALUE0 &&
                          address < wire::INPUTVOLTAGEVALUE0 + wire::kAnalogInputs;
      if (address == wire::INPUTS || address == wire::WARNINGS ||
          (analog && ((o_.analog >> (address - wire::INPUTVOLTAGEVALUE0)) & 1)))
        polled.push_back(address);
    }
    poll_request_ = wire::BuildFrame(wire::kReadRequest, 0, polled);
    const uint8_t outputs[] = {wire::OUTPUTS};
    outputs_request_ = wire::BuildFrame(wire::kReadRequest, 0, outputs);
  }

  // One wait of the epoll set and what it brought; then the ticks that are due.
  bool Step(int wait_ms) {
    epoll_event events[kMaxEvents];
    const int count = epoll_wait(epoll_, events, kMaxEvents, wait_ms);
    if (count < 0 && errno != EINTR) return false;
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kBroker) {
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
          if (mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS) return Fail("broker read");
        if (events[i].events & EPOLLOUT)
          if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) return Fail("broker write");
        continue;
      }
      Module& m = modules_[events[i].data.u64];
      if (m.phase == Phase::Connecting) {
        Connected(m, now);
      } else {
        Readable(m, now);
      }
    }
    if (now - misc_at_ >= std::chrono::seconds(1)) {
      misc_at_ = now;
      if (mosquitto_loop_misc(mosq_) != MOSQ_ERR_SUCCESS) return Fail("broker keepalive");
      if (running_)
        for (Module& m : modules_) Check(m, now);
    }
    // Ticks, bounded by one per module per step.
    for (size_t k = 0; k < modules_.size() && !ticks_.empty() && ticks_.front().due <= now; ++k) {
      Tick tick = ticks_.front();
      ticks_.pop_front();
      Module& m = modules_[tick.module];
      if (tick.generation != kAnyGeneration && tick.generation != m.generation) continue;
      if (m.phase == Phase::Idle)
        Send(m, Phase::Polling, poll_request_, now);
      else if (m.phase == Phase::Polling || m.phase == Phase::Outputs)
        m.tick_waiting = true;
      tick.due += period_;
      if (tick.due < now) tick.due = now + period_;  // a stall is not made up in a burst
      ticks_.push_back(tick);
    }
    WatchBrokerWrites();
    return true;
  }

  bool Fail(const char* what) {
    std::fprintf(stderr, "floor_bridge: %s failed\n", what);
    return false;
  }

  // Whatever libmosquitto could not write at once goes when the socket takes it.
  void WatchBrokerWrites() {
    const bool want = mosquitto_want_write(mosq_);
    if (want == broker_out_) return;
    broker_out_ = want;
    epoll_event event{};
    event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    event.data.u64 = kBroker;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, broker_fd_, &event);
  }

  void Publish(const std::string& topic, const char* payload, size_t length) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(length), payload, 1, true);
    ++published_;
  }
  void Publish(const std::string& topic, const std::string& payload) {
    Publish(topic, payload.data(), payload.size());
  }

  void Connect(Module& m, Clock::time_point now) {
    m.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m.fd < 0) {
      m.reopen = now + kReopenAfter;
      return;
    }
    const int on = 1;
    setsockopt(m.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int rc = connect(m.fd, reinterpret_cast<const sockaddr*>(&m.address), sizeof m.address);
    if (rc != 0 && errno != EINPROGRESS) {
      Drop(m, now, "connect");
      return;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = static_cast<uint64_t>(&m - modules_.data());
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, m.fd, &event) != 0) {
      Drop(m, now, "epoll_ctl");
      return;
    }
    m.phase = Phase::Connecting;
    m.asked = now;
  }

  void Connected(Module& m, Clock::time_point now) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      Drop(m, now, "connect");
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(&m - modules_.data());
    epoll_ctl(epoll_, EPOLL_CTL_MOD, m.fd, &event);
    m.phase = Phase::Idle;
    m.held = 0;
    m.inputs_known = m.outputs_known = false;
    m.analog_published.fill(false);
    Publish(m.base + "status", "online");
    // The first cycle at once, as the library's polling starts.
    ++m.generation;
    if (!o_.spread)
      ticks_.push_back({now + period_, static_cast<size_t>(&m - modules_.data()), m.generation});
    Send(m, Phase::Polling, poll_request_, now);
  }

  void Drop(Module& m, Clock::time_point now, const char* why) {
    if (m.fd >= 0) close(m.fd);  // leaves the epoll set with it
    m.fd = -1;
    if (m.phase != Phase::Closed && m.phase != Phase::Connecting)
      Publish(m.base + "status", "offline");
    m.phase = Phase::Closed;
    m.tick_waiting = false;
    m.reopen = now + kReopenAfter;
    std::fprintf(stderr, "floor_bridge: %s: %s failed\n", m.name.c_str(), why);
  }

  // Once a second: exchanges that got no answer, connections to reopen.
  void Check(Module& m, Clock::time_point now) {
    if ((m.phase == Phase::Polling || m.phase == Phase::Outputs || m.phase == Phase::Connecting) &&
        now - m.asked > kAnswerWait)
      Drop(m, now, "answer");
    else if (m.phase == Phase::Closed && now >= m.reopen)
      Connect(m, now);
  }

  void Send(Module& m, Phase phase, const std::vector<uint8_t>& frame, Clock::time_point now) {
    m.tick_waiting = false;
    const ssize_t sent = send(m.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(frame.size())) {
      Drop(m, now, "send");
      return;
    }
    m.phase = phase;
    m.asked = now;
  }

  void Readable(Module& m, Clock::time_point now) {
    if (m.fd < 0) return;
    const ssize_t got = read(m.fd, m.buffer.data() + m.held, m.buffer.size() - m.held);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Drop(m, now, got == 0 ? "read (closed)" : "read");
      return;
    }
    m.held += static_cast<size_t>(got);
    // Whole frames; bounded by what the buffer can hold.
    for (int frames = 0; frames < 64 && m.held >= wire::kHeaderSize; ++frames) {
      const int payload = wire::Get16(m.buffer.data() + 4);
      const size_t total = static_cast<size_t>(wire::kHeaderSize + payload + wire::kChecksumSize);
      if (total > m.buffer.size()) {
        Drop(m, now, "frame length");
        return;
      }
      if (m.held < total) break;
      if (!wire::FrameChecksumValid(m.buffer.data(), payload)) {
        Drop(m, now, "checksum");
        return;
      }
      Answer(m, m.buffer.data() + wire::kHeaderSize, payload, now);
      if (m.fd < 0) return;
      std::memmove(m.buffer.data(), m.buffer.data() + total, m.held - total);
      m.held -= total;
    }
  }

  void Answer(Module& m, const uint8_t* items, int length, Clock::time_point now) {
    const Phase phase = m.phase;
    if (phase == Phase::Polling) {
      // The outputs' read leaves before the values are published, as soon as the link is
      // free, the way the library sends the gateway's.
      Send(m, Phase::Outputs, outputs_request_, now);
      if (!m.answered) {
        m.answered = true;
        ++answered_;
      }
    } else if (phase == Phase::Outputs) {
      m.phase = Phase::Idle;
    } else {
      return;
    }
    for (int at = 0; at < length;) {
      const int address = items[at];
      const int size = wire::RegisterSize(address);
      if (size < 0 || at + 1 + size > length) break;
      const uint8_t* data = items + at + 1;
      at += 1 + size;
      if (address == wire::INPUTS) {
        Inputs(m, wire::Get16(data));
      } else if (address == wire::WARNINGS) {
        const uint32_t warnings = wire::Get32(data);
        if (warnings != m.warnings) m.state_dirty = true;
        m.warnings = warnings;
      } else if (address == wire::OUTPUTS) {
        Outputs(m, wire::Get16(data));
      } else if (address >= wire::INPUTVOLTAGEVALUE0 &&
                 address < wire::INPUTVOLTAGEVALUE0 + wire::kAnalogInputs) {
        Analog(m, address - wire::INPUTVOLTAGEVALUE0, wire::DecodeFixed(data), now);
      }
    }
    if (o_.state_ms > 0) State(m, now);
    if (m.phase == Phase::Idle && m.tick_waiting) Send(m, Phase::Polling, poll_request_, now);
  }

  void Inputs(Module& m, uint16_t inputs) {
    const uint16_t changed = m.inputs_known ? static_cast<uint16_t>(inputs ^ m.inputs) : 0xFFFF;
    for (int n = 0; n < 16; ++n)
      if ((changed >> n) & 1) Publish(m.base + kDi[n], (inputs >> n) & 1 ? "ON" : "OFF");
    if (changed != 0) m.state_dirty = true;
    m.inputs = inputs;
    m.inputs_known = true;
  }

  void Outputs(Module& m, uint16_t outputs) {
    const uint16_t changed = m.outputs_known ? static_cast<uint16_t>(outputs ^ m.outputs) : 0xFFFF;
    for (int n = 0; n < 16; ++n)
      if ((changed >> n) & 1) Publish(m.base + kDo[n], (outputs >> n) & 1 ? "ON" : "OFF");
    if (changed != 0) m.state_dirty = true;
    m.outputs = outputs;
    m.outputs_known = true;
  }

  // The gateway's rule with deadband 0 and min_interval_ms 0: every reply that moved it.
  void Analog(Module& m, int k, double volts, Clock::time_point now) {
    if (!((o_.analog >> k) & 1)) return;
    const size_t i = static_cast<size_t>(k);
    if (m.analog_published[i] && volts == m.analog_value[i] &&
        now - m.analog_at[i] < kAnalogMaxInterval)
      return;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%.3f", volts);
    char before[32];
    std::snprintf(before, sizeof before, "%.3f", m.analog_value[i]);
    if (!m.analog_published[i] || std::strcmp(text, before) != 0) m.state_dirty = true;
    m.analog_published[i] = true;
    m.analog_value[i] = volts;
    m.analog_at[i] = now;
    Publish(m.base + kAi[i], text, static_cast<size_t>(length));
  }

  // The gateway's snapshot, built by hand in its shape and size (keys in order, as its
  // JSON library writes them).
  void State(Module& m, Clock::time_point now) {
    const auto since = now - m.state_at;
    if (!(since >= kAnalogMaxInterval ||
          (m.state_dirty && since >= std::chrono::milliseconds(o_.state_ms))))
      return;
    m.state_dirty = false;
    m.state_at = now;
    std::string json = "{\"analog\":{";
    bool first = true;
    for (int k = 0; k < 16; ++k) {
      if (!m.analog_published[static_cast<size_t>(k)]) continue;
      char value[48];
      std::snprintf(value, sizeof value, "%s\"%d\":%s", first ? "" : ",", k,
                    ShortestThousandths(m.analog_value[static_cast<size_t>(k)]).c_str());
      json += value;
      first = false;
    }
    json += "},\"inputs\":";
    json += Bools(m.inputs);
    json += ",\"outputs\":";
    json += Bools(m.outputs);
    json += ",\"status\":\"online\",\"time\":\"";
    const std::time_t wall = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&wall, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    json += stamp;
    json += "\",\"warnings\":[";
    first = true;
    for (int k = 0; k < 32; ++k) {
      if (!((m.warnings >> k) & 1)) continue;
      json += (first ? "" : ",") + std::to_string(k);
      first = false;
    }
    json += "]}";
    Publish(m.base + "state", json);
  }

  static std::string Bools(uint16_t bits) {
    std::string text = "[";
    for (int n = 0; n < 16; ++n)
      text += std::string(n ? "," : "") + ((bits >> n) & 1 ? "true" : "false");
    return text + "]";
  }

  // 1.250 -> "1.25", 2.000 -> "2.0": the value to the thousandth, as a JSON number.
  static std::string ShortestThousandths(double volts) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", volts);
    std::string s = text;
    while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    return s;
  }

  static std::array<std::string, 16> Names(const char* kind) {
    std::array<std::string, 16> names;
    for (int n = 0; n < 16; ++n)
      names[static_cast<size_t>(n)] = std::string(kind) + std::to_string(n);
    return names;
  }

  const Options& o_;
  const Clock::duration period_;
  const std::array<std::string, 16> kDi = Names("di/"), kDo = Names("do/"), kAi = Names("ai/");
  std::vector<Module> modules_;
  std::deque<Tick> ticks_;  // in due order: every module has the same period
  std::vector<uint8_t> poll_request_, outputs_request_;
  int epoll_ = -1;
  mosquitto* mosq_ = nullptr;
  int broker_fd_ = -1;
  bool broker_ok_ = false, broker_out_ = false;
  bool running_ = false;  // the modules' connections are under way
  Clock::time_point misc_at_{};
  size_t answered_ = 0;
  long published_ = 0;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  int values = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--spread") {
      o->spread = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    ++values;
    if (arg == "--port") {
      o->port = std::atoi(value);
    } else if (arg == "--prefix") {
      o->prefix = value;
    } else if (arg == "--modules") {
      o->modules = value;
    } else if (arg == "--period-ms") {
      o->period_ms = std::atoi(value);
    } else if (arg == "--state-ms") {
      o->state_ms = std::atoi(value);
    } else if (arg == "--lifetime") {
      o->lifetime_s = std::atoi(value);
    } else if (arg == "--analog") {
      o->analog = 0;
      for (const char* p = value; *p != '\0';) {
        char* end = nullptr;
        const long k = std::strtol(p, &end, 10);
        if (end == p || k < 0 || k > 15) return false;
        o->analog = static_cast<uint16_t>(o->analog | (1u << k));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return false;
      }
    } else {
      return false;
    }
  }
  return values > 0 && o->port > 0 && o->port < 65536 && !o->prefix.empty() &&
         !o->modules.empty() && o->period_ms >= 10 && o->period_ms <= 60000 && o->state_ms >= 0 &&
         o->lifetime_s > 0 && o->lifetime_s <= 86400;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: floor_bridge --port P --prefix X --modules FILE [--period-ms 100] "
                 "[--analog 0[,1..]] [--state-ms MS] [--lifetime S] [--spread]\n");
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  mosquitto_lib_init();
  int rc = 1;
  {
    Floor floor(o);
    std::string why;
    if (!floor.Load(&why) || !floor.ConnectBroker(&why))
      std::fprintf(stderr, "floor_bridge: %s\n", why.c_str());
    else
      rc = floor.Run();
  }
  mosquitto_lib_cleanup();
  return rc;
}
