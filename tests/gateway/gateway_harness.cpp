/*
 * Runs the processes the gateway tests need and watches them from outside: a mosquitto broker, the
 * gateway binary and simulated modules, with an MQTT client that records what the broker sends.
 * Child processes with captured output start through Spawn, and each child is collected through
 * Reap with a time limit; configs, logs and captured output are files in a TempDir. A Client fills
 * its message list on its own thread, under a mutex, while the test's thread polls that list.
 * Waiting here is mostly polling against a deadline, so a condition that never comes true ends in
 * false or nullopt instead of a hang.
 */
#include "gateway/gateway_harness.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "gtest/gtest.h"

namespace brivex::test {

namespace {

using Clock = std::chrono::steady_clock;

bool PortAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Waits for a child by its pid, at most `limit`; its wait status, or nullopt.
std::optional<int> Reap(pid_t pid, milliseconds limit) {
  // The status is checked before the deadline, so a limit of zero still makes one check without
  // blocking; Broker::Start uses that. Once a status has been returned the pid is free for reuse,
  // and callers must stop signalling it.
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// The parent gets the pid back, or -1 if fork failed; the child never returns from here. args[0]
// must be a path, as execv does not search PATH. Output is appended, so a process restarted with
// the same file adds to the earlier log.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output,
            const std::vector<std::string>& environment = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // putenv keeps the pointer instead of copying the text; the strings live in the child's copy of
  // memory until execv passes them on. The test process's own environment is untouched.
  for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(fd, 1);
  dup2(fd, 2);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // _exit skips the exit handlers and stdio buffers inherited from the test process. A failed
  // execv shows up as exit status 127.
  _exit(127);
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brivex-gw-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern now holds the real path. On failure the path
  // stays empty, which callers can test.
  path_ = mkdtemp(pattern.data()) ? pattern : std::string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string path = path_ + "/" + name;
  // Replaces any earlier file of that name. The temporary stream closes at the end of the
  // statement, so the text is written out before the path is handed on.
  std::ofstream(path) << text;
  return path;
}

// Binds to port 0 so that the kernel picks a port, then reads the choice back with getsockname.
// The socket is closed again for the caller to bind the port; nothing reserves it in between.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Shell(const std::string& command, milliseconds limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<int> status = Reap(pid, limit);
  if (!status) {
    kill(pid, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    Reap(pid, milliseconds(5000));
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

Broker::Broker(const TempDir& dir, int port, std::string extra)
    : dir_(dir), port_(port), extra_(std::move(extra)) {}

Broker::~Broker() {
  Kill();
}

// Ready means that the port accepts a connection. If mosquitto exits early, the zero-limit Reap
// notices and the wait ends at once; pid_ is then reset so that Kill cannot signal a pid that is
// no longer ours. After a timeout pid_ is kept, for Kill to clean up.
bool Broker::Start() {
  const std::string config = dir_.Write(
      "mosquitto-" + std::to_string(port_) + ".conf",
      // A test's subscriber takes a whole cell coming online at once: past the
      // broker's default of 1000 queued messages it would drop some, as a broker
      // does for any slow subscriber.
      "persistence false\nmax_queued_messages 100000\nlistener " + std::to_string(port_) +
          " 127.0.0.1\n" + (extra_.empty() ? "allow_anonymous true\n" : extra_));
  pid_ = Spawn({"/usr/sbin/mosquitto", "-c", config}, dir_.path() + "/mosquitto.log");
  const Clock::time_point deadline = Clock::now() + milliseconds(5000);
  while (Clock::now() < deadline) {
    if (PortAccepts(port_)) return true;
    if (Reap(pid_, milliseconds(0))) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// SIGKILL allows no orderly shutdown, and with persistence off the next broker on this port starts
// without retained messages. A second call does nothing.
void Broker::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap(pid_, milliseconds(5000));
  pid_ = -1;
}

Client::Client(int port, std::optional<Tls> tls) : port_(port) {
  // A static local, so the library is set up once per process, however many clients are created.
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
  mosq_ = mosquitto_new(nullptr, true, this);
  if (tls) {
    mosquitto_tls_set(mosq_, tls->ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_username_pw_set(mosq_, tls->username.c_str(), tls->password.c_str());
  }
  // The callbacks run inside mosquitto_loop, on the thread that Loop occupies, hence the lock
  // around each access. They reach the object through the pointer given to mosquitto_new, so a
  // Client must stay at its address.
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
    auto* client = static_cast<Client*>(self);
    std::lock_guard lock(client->mutex_);
    client->connected_ = rc == 0;
  });
  mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
    auto* client = static_cast<Client*>(self);
    std::lock_guard lock(client->mutex_);
    client->subscribed_ = true;
  });
  mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* client = static_cast<Client*>(self);
    std::lock_guard lock(client->mutex_);
    client->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain});
  });
}

Client::~Client() {
  {
    // The lock must be released before the join, because Loop takes it to read stop_. The join
    // comes before mosquitto_destroy, because Loop is still using mosq_ until then.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  mosquitto_disconnect(mosq_);
  mosquitto_destroy(mosq_);
}

void Client::Loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    // Called without the lock, since the callbacks take it themselves. After a lost connection the
    // call fails at once, and the pause keeps the loop from spinning. Nothing here reconnects:
    // after a broker restart a test needs a new Client.
    if (mosquitto_loop(mosq_, 20, 1) != MOSQ_ERR_SUCCESS)
      std::this_thread::sleep_for(milliseconds(20));
  }
}

// Returns true only after the broker has both accepted the connection and acknowledged the
// subscription, so later publications cannot be missed. Call it once per Client: assigning to
// thread_ while it is joinable would end the process.
bool Client::Subscribe(const std::string& filter, milliseconds limit) {
  if (mosquitto_connect(mosq_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) return false;
  // Tells the library that calls come from more than one thread: Publish runs on the test's thread
  // while Loop runs on its own.
  mosquitto_threaded_set(mosq_, true);
  if (mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
  thread_ = std::thread([this] { Loop(); });
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (connected_ && subscribed_) return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

bool Client::Publish(const std::string& topic, const std::string& payload) {
  // QoS 1, not retained. True means the library took the message, not that it was delivered; wait
  // for its effect.
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
}

std::optional<std::string> Client::WaitFor(const std::string& topic,
                                           const std::function<bool(const Message&)>& accept,
                                           milliseconds limit) {
  // The search starts at the oldest recorded message, so one that arrived before the call counts
  // too; call Clear first to insist on a new one. accept runs with mutex_ held and must not call
  // back into this client.
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      for (const Message& message : messages_)
        if (message.topic == topic && (!accept || accept(message))) return message.payload;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::optional<std::string> Client::WaitPayload(const std::string& topic, const std::string& payload,
                                               milliseconds limit) {
  return WaitFor(
      topic, [&](const Message& m) { return m.payload == payload; }, limit);
}

std::vector<Message> Client::Received(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  std::vector<Message> found;
  for (const Message& message : messages_)
    if (message.topic == topic) found.push_back(message);
  return found;
}

std::vector<Message> Client::All() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void Client::Clear() {
  // Messages still on their way from the broker are recorded after this, even if they were
  // published before it.
  std::lock_guard lock(mutex_);
  messages_.clear();
}

std::string Client::Dump() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  for (const Message& message : messages_)
    out << message.topic << (message.retained ? " (r) " : " ") << message.payload << "\n";
  return out.str();
}

Gateway::Gateway(const TempDir& dir, const std::string& config_text)
    : dir_(dir),
      config_path_(dir.Write("gateway.toml", config_text)),
      log_path_(dir.path() + "/gateway.log") {}

Gateway::~Gateway() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(pid_, milliseconds(5000));
  }
}

// True means only that the fork worked. Wait for a log line or a published topic to know that the
// gateway is up.
bool Gateway::Start(const std::vector<std::string>& environment) {
  pid_ = Spawn({BRIVEX_GATEWAY_PATH, "--config", config_path_}, log_path_, environment);
  return pid_ > 0;
}

void Gateway::Signal(int signal_number) {
  // The guard matters: kill with pid 0 or -1 would reach a whole process group or every process it
  // may signal.
  if (pid_ > 0) kill(pid_, signal_number);
}

// nullopt means nothing was started or it is still running, and -1 that a signal ended it;
// otherwise the result is the exit code.
std::optional<int> Gateway::WaitExit(milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> status = Reap(pid_, limit);
  if (!status) return std::nullopt;
  pid_ = -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string Gateway::Log() const {
  std::ifstream file(log_path_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int Gateway::Threads() const {
  if (pid_ <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Starts all the modules in one random subnet or none, trying up to five subnets. The last octet
// is n + 1, so count must not exceed 255.
ModuleFarm::ModuleFarm(int count) {
  std::mt19937 random(std::random_device{}());
  std::string error;
  for (int attempt = 0; attempt < 5 && modules_.empty(); ++attempt) {
    // 127.0.x.y is the range the other tests draw from less: stay above it.
    const std::string subnet =
        "127." + std::to_string(100 + random() % 100) + "." + std::to_string(random() % 256) + ".";
    group_ = std::make_unique<brivex::sim::ModuleGroup>();
    for (int n = 0; n < count; ++n) {
      brivex::sim::Options options;
      options.address = subnet + std::to_string(n + 1);
      options.identity.mac[5] = static_cast<uint8_t>(n);
      options.identity.mac[4] = static_cast<uint8_t>(n >> 8);
      auto module = std::make_unique<brivex::sim::SimulatedModule>(options);
      // A failed start leaves modules_ short of count, which sends this attempt to the cleanup
      // below.
      if (!group_->Start(*module, &error)) break;
      modules_.push_back(std::move(module));
    }
    if (static_cast<int>(modules_.size()) == count && group_->Run(&error)) return;
    // The group was given references to the modules, so it is stopped before they are destroyed;
    // the destructor keeps the same order.
    group_->Stop();
    modules_.clear();
    group_.reset();
  }
  ADD_FAILURE() << "no free loopback subnet for " << count << " simulated modules: " << error;
}

ModuleFarm::~ModuleFarm() {
  if (group_) group_->Stop();
  modules_.clear();
}

// Rereads the whole log each time, so text from before the call matches, including that of an
// earlier gateway in the same directory.
bool Gateway::WaitLog(const std::string& text, milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

NotifySocket::NotifySocket(const TempDir& dir) : path_(dir.path() + "/notify") {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array; snprintf cuts a longer path to fit and keeps the terminating
  // zero.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

NotifySocket::~NotifySocket() {
  close(fd_);
}

// Returns one datagram per call, in full up to 512 bytes. The socket is bound in the constructor,
// so datagrams sent before this call are waiting in its queue.
std::optional<std::string> NotifySocket::Next(milliseconds limit) {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buffer[512];
  const ssize_t length = recv(fd_, buffer, sizeof buffer, 0);
  if (length < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

int RunGatewayOnce(const TempDir& dir, const std::vector<std::string>& args, std::string* output,
                   milliseconds limit) {
  const std::string path = dir.path() + "/once.out";
  // Spawn appends, so without this the output of an earlier run would be read as part of this one.
  std::remove(path.c_str());
  std::vector<std::string> argv{BRIVEX_GATEWAY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, path);
  std::optional<int> status = Reap(pid, limit);
  if (!status) {
    kill(pid, SIGKILL);
    Reap(pid, milliseconds(5000));
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  *output = text.str();
  // status stays empty after a timeout, so a run that had to be killed gives -1, as does one ended
  // by a signal.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string MqttSection(int port, const std::string& prefix, const std::string& extra) {
  return "[mqtt]\nurl = \"mqtt://127.0.0.1:" + std::to_string(port) + "\"\nprefix = \"" + prefix +
         "\"\nclient_id = \"gw-" + prefix + "\"\n" + extra + "\n";
}

// extra may open subtables such as [module.names], which TOML attaches to the latest [[module]].
// Plain keys of the module must therefore come before them.
std::string ModuleSection(const std::string& name, const std::string& address,
                          const std::string& extra) {
  return "[[module]]\nname = \"" + name + "\"\naddress = \"" + address + "\"\n" + extra + "\n";
}

}  // namespace brivex::test
