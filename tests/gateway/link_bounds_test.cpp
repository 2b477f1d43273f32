// What others can do to the gateway's own links, on loopback: clients that hold /metrics
// connections open and send nothing, a broker that accepts the connection and then stops
// reading, and TLS set-ups that cannot work. The gateway must keep its descriptors and
// memory bounded, and say in its log why it cannot connect.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "metrics.h"
#include "mqtt_link.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using Clock = std::chrono::steady_clock;

// The gateway this process started (the harness keeps its pid to itself): the child whose
// program is the gateway's.
pid_t GatewayPid() {
  const std::filesystem::path program = std::filesystem::canonical(BRIVEX_GATEWAY_PATH);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the comm may hold spaces, the last ')' ends it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) == program)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// A field of /proc/<pid>/status in kB (VmRSS), or -1.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return error ? -1 : count;
}

// GET /metrics once: the body when it answered 200.
std::optional<std::string> Scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Result result = client.Get("/metrics");
  if (!result || result->status != 200) return std::nullopt;
  return result->body;
}

// A sample's value in a scrape, or nullopt.
std::optional<double> Sample(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::atof(text.c_str() + at + name.size() + 2);
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Modules a scrape shows online.
int OnlineModules(const std::string& text) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    count += line.starts_with("brivex_module_online{") && line.ends_with("} 1");
  return count;
}

// The soft descriptor limit of this process (and so of the children it starts meanwhile).
class DescriptorLimit {
 public:
  DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Set(rlim_t soft) {
    rlimit limit = saved_;
    if (limit.rlim_max != RLIM_INFINITY && soft > limit.rlim_max) return false;
    limit.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// Idle clients on /metrics: connected, never a byte sent. The gateway runs with 128
// descriptors, so that without a bound these take all of them.
TEST(GatewayMetricsBounds, IdleClientsLeaveRoomForScrapesAndModules) {
  constexpr int kIdle = 1100;
  DescriptorLimit limit;
  if (limit.hard() != RLIM_INFINITY && limit.hard() < kIdle + 200)
    GTEST_SKIP() << "needs " << kIdle + 200 << " descriptors, the hard limit is " << limit.hard();
  TempDir dir;
  const int port = FreeLoopbackPort(), metrics_port = FreeLoopbackPort();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(module);
  const std::string address = module->Address();
  Gateway gateway(dir, MqttSection(port, "fd") +
                           "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port) +
                           "\"\n\n" + ModuleSection("m", address, "period_ms = 100"));
  Client client(port);
  ASSERT_TRUE(client.Subscribe("fd/#"));
  ASSERT_TRUE(limit.Set(128));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(limit.Set(kIdle + 200));
  ASSERT_TRUE(client.WaitPayload("fd/m/status", "online")) << gateway.Log();
  const pid_t pid = GatewayPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Scrape(metrics_port));
  const int before = OpenDescriptors(pid);

  std::vector<int> idle;
  for (int n = 0; n < kIdle; ++n) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(metrics_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // completes in the background
    idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), static_cast<size_t>(kIdle));

  // A scrape is answered while they are all still open (a refused try is tried again).
  std::optional<std::string> scraped;
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
       !scraped && Clock::now() < until;) {
    scraped = Scrape(metrics_port);
    if (!scraped) std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(scraped) << "no answer to a scrape\n" << gateway.Log();
  EXPECT_NE(scraped->find("brivex_module_online{module=\"m\"} 1"), std::string::npos) << *scraped;
  EXPECT_GT(Sample(*scraped, "brivex_gateway_metrics_refused_connections_total").value_or(0), 0);
  // The endpoint holds at most its bound of them.
  const int during = OpenDescriptors(pid);
  EXPECT_LE(during, before + static_cast<int>(brivex_gateway::MetricsServer::kMaxConnections) + 1)
      << "before the idle clients: " << before;

  // A module that restarts is opened again meanwhile.
  module->Stop();
  ASSERT_TRUE(client.WaitPayload("fd/m/status", "offline", milliseconds(20000))) << gateway.Log();
  client.Clear();
  sim::Options options;
  options.address = address;
  auto again = std::make_unique<sim::SimulatedModule>(options);
  std::string error;
  ASSERT_TRUE(again->Start(&error)) << error;
  EXPECT_TRUE(client.WaitPayload("fd/m/status", "online", milliseconds(45000))) << gateway.Log();
  EXPECT_EQ(gateway.Log().find("Too many open files"), std::string::npos) << gateway.Log();
  // And it still stops cleanly with them open.
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.WaitExit(milliseconds(15000)), 0) << gateway.Log();

  for (int fd : idle) close(fd);
}

// A broker on loopback that completes CONNECT/CONNACK and then reads nothing more, with
// a small receive buffer so that the gateway's writes stop soon.
class StalledBroker {
 public:
  explicit StalledBroker(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1, small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          listen(listener_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~StalledBroker() { Close(); }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }
  // Everything closed: the port is free for a real broker.
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) close(fd);
    clients_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // CONNECT: its fixed header and remaining length, then the rest; bounded waits.
      uint8_t byte = 0;
      size_t length = 0;
      bool read_ok = ReadSome(fd, &byte, 1);
      for (int shift = 0; read_ok && shift < 28; shift += 7) {
        read_ok = ReadSome(fd, &byte, 1);
        length |= static_cast<size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
      }
      std::vector<uint8_t> rest(length);
      if (read_ok && (length == 0 || ReadSome(fd, rest.data(), length))) {
        const uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
        if (send(fd, connack, sizeof connack, MSG_NOSIGNAL) == sizeof connack) ++accepted_;
      }
      clients_.push_back(fd);  // held open, never read again
    }
  }
  static bool ReadSome(int fd, uint8_t* into, size_t count) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    while (count > 0 && Clock::now() < until) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) continue;
      const ssize_t got = recv(fd, into, count, 0);
      if (got <= 0) return false;
      into += got;
      count -= static_cast<size_t>(got);
    }
    return count == 0;
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// 20 modules polled every 10 ms, every analog change published, into a broker that stopped
// reading: what waits for it stays bounded (so does the process), what could not be sent
// is counted, and a broker that reads gets the latest values.
TEST(GatewayBrokerBounds, BrokerThatStopsReadingCostsBoundedMemory) {
  constexpr int kModules = 20;
  TempDir dir;
  const int port = FreeLoopbackPort(), metrics_port = FreeLoopbackPort();
  ModuleFarm farm(kModules);
  ASSERT_TRUE(farm.ok());
  std::string modules;
  for (int n = 0; n < kModules; ++n)
    modules += ModuleSection("m" + std::to_string(n), farm.modules()[n]->Address(),
                             "period_ms = 10\ndeadband = 0.0\nmin_interval_ms = 0");
  auto stalled = std::make_unique<StalledBroker>(port);
  ASSERT_TRUE(stalled->ok());
  Gateway gateway(dir, MqttSection(port, "mem") + "[metrics]\nlisten = \"127.0.0.1:" +
                           std::to_string(metrics_port) + "\"\n\n" + modules);
  // Under AddressSanitizer freed memory is held back in quarantine, so the RSS would follow
  // the churn rather than what is alive; other builds ignore the variable. Each thread has a
  // quarantine of its own as well (1 MB), and the gateway runs threads per core (its
  // workers, the library's event loops).
  const char* asan = std::getenv("ASAN_OPTIONS");
  ASSERT_TRUE(gateway.Start({"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                             ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}));
  const pid_t pid = GatewayPid();
  ASSERT_GT(pid, 0);

  // Connected to the stalled broker, the modules online.
  std::string text;
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
       Clock::now() < until; std::this_thread::sleep_for(milliseconds(100))) {
    text = Scrape(metrics_port).value_or("");
    if (Sample(text, "brivex_gateway_mqtt_connected") == 1.0 && OnlineModules(text) == kModules)
      break;
  }
  ASSERT_EQ(Sample(text, "brivex_gateway_mqtt_connected"), 1.0) << text << gateway.Log();
  ASSERT_EQ(OnlineModules(text), kModules) << text;
  ASSERT_GE(stalled->accepted(), 1);

  // The bound on what waits: every retained topic once, the messages in flight, and the
  // messages that are not retained.
  const double bound = kModules * 60.0 + brivex_gateway::MqttLink::kMaxWaitingPlain;
  const long start_kb = StatusKb(pid, "VmRSS");
  ASSERT_GT(start_kb, 0);
  long peak_kb = start_kb;
  double peak_waiting = 0, peak_queued = 0;
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(15);
       Clock::now() < until; std::this_thread::sleep_for(milliseconds(250))) {
    peak_kb = std::max(peak_kb, StatusKb(pid, "VmRSS"));
    text = Scrape(metrics_port).value_or(text);
    peak_waiting =
        std::max(peak_waiting, Sample(text, "brivex_gateway_mqtt_waiting_messages").value_or(1e9));
    peak_queued =
        std::max(peak_queued, Sample(text, "brivex_gateway_mqtt_queue_length").value_or(1e9));
  }
  std::printf(
      "stalled broker, 15 s: RSS %ld kB to a peak of %ld kB; waiting at most %.0f, "
      "unacknowledged at most %.0f\n",
      start_kb, peak_kb, peak_waiting, peak_queued);
  EXPECT_LE(peak_queued, static_cast<double>(brivex_gateway::MqttLink::kMaxInflight));
  EXPECT_LE(peak_waiting, bound);
  EXPECT_GT(Sample(text, "brivex_gateway_mqtt_messages_dropped_total").value_or(0), 0);
  // Unbounded, the backlog grew by megabytes a second here.
  EXPECT_LT(peak_kb - start_kb, 24 * 1024)
      << "RSS from " << start_kb << " kB to " << peak_kb << " kB";

  // Known latest values, then a broker that reads on the same port.
  farm.modules()[3]->SetInputs(0x00A5);
  farm.modules()[3]->SetAnalogInput(0, 3.25f);
  std::this_thread::sleep_for(milliseconds(500));
  stalled->Close();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  Client client(port);
  ASSERT_TRUE(client.Subscribe("mem/m3/#"));
  EXPECT_TRUE(client.WaitPayload("mem/m3/ai/0", "3.250", milliseconds(40000)))
      << gateway.Log() << client.Dump();
  EXPECT_TRUE(client.WaitPayload("mem/m3/status", "online", milliseconds(5000))) << client.Dump();
  // The latest of each input, whatever was dropped before.
  const auto latest = [&](const std::string& topic) {
    const std::vector<Message> got = client.Received(topic);
    return got.empty() ? std::string("none") : got.back().payload;
  };
  const std::string expected[] = {"ON", "OFF", "ON", "OFF", "OFF", "ON", "OFF", "ON"};
  for (int n = 0; n < 8; ++n) {
    const std::string topic = "mem/m3/di/" + std::to_string(n);
    ASSERT_TRUE(client.WaitFor(topic)) << topic << "\n" << client.Dump();
    EXPECT_EQ(latest(topic), expected[n]) << topic;
  }
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.WaitExit(milliseconds(15000)), 0) << gateway.Log();
}

// One broker with a certificate for "localhost" signed by the test's CA; every way of not
// getting through its TLS is logged once, in words, while the gateway keeps retrying.
TEST(GatewayTlsFailures, EachCauseLoggedOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  ASSERT_TRUE(Shell("(cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                    " -days 2 -subj /CN=gateway-test-ca"
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key"
                    " -out other.pem -days 2 -subj /CN=another-ca"
                    " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
                    " -subj /CN=localhost"
                    " && printf 'subjectAltName=DNS:localhost\\n' > san.ext"
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                    " -CAcreateserial -out server.pem -days 2 -extfile san.ext"
                    " && chmod 755 . && chmod 644 *) > /dev/null 2>&1"));
  const int port = FreeLoopbackPort();
  Broker broker(dir, port,
                "cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                    "/server.key\nallow_anonymous true\n");
  ASSERT_TRUE(broker.Start());
  const std::string tls_url = "url = \"mqtts://127.0.0.1:" + std::to_string(port) + "\"\n";

  struct Case {
    const char* name;
    std::string mqtt;  // the [mqtt] keys
    std::string said;  // in the log, once
    bool exits;        // the gateway stops at start instead of retrying
  };
  const Case cases[] = {
      {"another CA", tls_url + "ca_file = \"" + d + "/other.pem\"\n",
       "failed TLS: its certificate is not trusted (self-signed certificate in certificate "
       "chain); check ca_file " +
           d + "/other.pem",
       false},
      {"no ca_file", tls_url,
       "its certificate is not trusted (self-signed certificate in certificate chain); without "
       "ca_file only the system's authorities are trusted",
       false},
      {"another host", tls_url + "ca_file = \"" + d + "/ca.pem\"\n",
       "failed TLS: its certificate is not for host 127.0.0.1 (host name verification failed)",
       false},
      {"clear to a TLS port", "url = \"mqtt://127.0.0.1:" + std::to_string(port) + "\"\n",
       "closed the connection before accepting it (The connection was lost.); if the port "
       "takes TLS only, the url must be mqtts://",
       false},
      {"ca_file missing", tls_url + "ca_file = \"" + d + "/gone.pem\"\n",
       "TLS set-up failed: ca_file " + d + "/gone.pem cannot be read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = "[mqtt]\n" + c.mqtt + "prefix = \"tls\"\nclient_id = \"gw-tls\"\n";
    if (c.exits) {
      std::string output;
      dir.Write("exits.toml", config);
      EXPECT_EQ(RunGatewayOnce(dir, {"--config", d + "/exits.toml"}, &output), 1) << output;
      EXPECT_NE(output.find(c.said), std::string::npos) << output;
      continue;
    }
    const auto attempts = [&] {
      std::ifstream file(d + "/mosquitto.log");
      std::stringstream text;
      text << file.rdbuf();
      return CountOf(text.str(), "onnection from 127.0.0.1");
    };
    const int attempts_before = attempts();
    Gateway gateway(dir, config);
    // The cases share the log file: this case's part of it.
    const size_t from = gateway.Log().size();
    const auto log = [&] { return gateway.Log().substr(from); };
    ASSERT_TRUE(gateway.Start());
    EXPECT_TRUE(gateway.WaitLog(c.said)) << log();
    // Three more attempts (its backoff doubles from 1 s), the cause still said once.
    for (const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
         attempts() < attempts_before + 4 && Clock::now() < until;)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_GE(attempts(), attempts_before + 4);
    EXPECT_EQ(CountOf(log(), c.said), 1) << log();
    EXPECT_EQ(CountOf(log(), "; retrying"), 1) << log();
    EXPECT_FALSE(gateway.WaitExit(milliseconds(0))) << "it must keep retrying";
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.WaitExit(milliseconds(8000)), 0) << log();
  }
}

// The password: --check reads it as the start would, and a password sent in clear is said
// once at start.
TEST(GatewayPasswordFile, CheckedAndClearTextWarned) {
  TempDir dir;
  const std::string d = dir.path();
  dir.Write("password", "s3cret\n");
  dir.Write("empty", "");
  std::filesystem::create_directory(d + "/directory");
  const int port = FreeLoopbackPort();
  struct Case {
    const char* file;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"password", 0, "1 module"},
      {"missing", 1, "cannot read the password file " + d + "/missing"},
      {"empty", 1, "cannot read the password file " + d + "/empty"},
      {"directory", 1, "cannot read the password file " + d + "/directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = dir.Write(
        "check.toml",
        MqttSection(port, "pw", "username = \"gw\"\npassword_file = \"" + d + "/" + c.file + "\"") +
            ModuleSection("m", "192.168.16.101"));
    std::string output;
    EXPECT_EQ(RunGatewayOnce(dir, {"--check", file}, &output), c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
  }

  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());
  Client client(port);
  ASSERT_TRUE(client.Subscribe("pw/gateway/status"));
  Gateway gateway(
      dir, MqttSection(port, "pw", "username = \"gw\"\npassword_file = \"" + d + "/password\""));
  ASSERT_TRUE(gateway.Start());
  EXPECT_TRUE(client.WaitPayload("pw/gateway/status", "online")) << gateway.Log();
  EXPECT_EQ(CountOf(gateway.Log(), "in clear (mqtt://)"), 1) << gateway.Log();
  EXPECT_EQ(gateway.Log().find("s3cret"), std::string::npos) << gateway.Log();
}

}  // namespace
}  // namespace brivex::test
