#include "metrics.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace brivex_gateway {

namespace {

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// One family: HELP, TYPE and its samples.
class Family {
 public:
  Family(std::string* out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    *out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Module(const std::string& module, double value) {
    *out_ += name_ + "{module=\"" + EscapeLabelValue(module) + "\"} " + Number(value) + "\n";
  }
  void Plain(double value) { *out_ += name_ + " " + Number(value) + "\n"; }

 private:
  std::string* out_;
  std::string name_;
};

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

std::string MetricsText(const GatewaySnapshot& snapshot) {
  std::string out;
  const auto& modules = snapshot.modules;
  {
    Family family(&out, "brivex_module_online", "gauge",
                  "1 while the module is connected and polled, else 0.");
    for (const auto& [name, stats] : modules) family.Module(name, stats.status == "online");
  }
  {
    Family family(&out, "brivex_module_round_trip_seconds", "gauge",
                  "Request to answer of the latest exchange answered by the module.");
    for (const auto& [name, stats] : modules) family.Module(name, stats.last_rtt_ms / 1000.0);
  }
  {
    Family family(&out, "brivex_module_polling_cycles_total", "counter",
                  "Polling replies received from the module.");
    for (const auto& [name, stats] : modules)
      family.Module(name, static_cast<double>(stats.cycles));
  }
  {
    Family family(&out, "brivex_module_timeouts_total", "counter",
                  "Polling cycles or command steps the module did not answer in time.");
    for (const auto& [name, stats] : modules)
      family.Module(name, static_cast<double>(stats.timeouts));
  }
  {
    Family family(&out, "brivex_module_errors_total", "counter",
                  "Failed opens, failed commands and lost links.");
    for (const auto& [name, stats] : modules)
      family.Module(name, static_cast<double>(stats.errors));
  }
  {
    Family family(&out, "brivex_module_reconnects_total", "counter",
                  "Links to the module that came back after a loss.");
    for (const auto& [name, stats] : modules)
      family.Module(name, static_cast<double>(stats.reconnects));
  }
  {
    Family family(&out, "brivex_module_outputs_changed_by_others_total", "counter",
                  "Changes of the module's outputs that the gateway did not make.");
    for (const auto& [name, stats] : modules)
      family.Module(name, static_cast<double>(stats.outputs_changed_by_others));
  }
  {
    // No sample before the first reply: 0 would read as a reply in 1970.
    Family family(&out, "brivex_module_last_seen_timestamp_seconds", "gauge",
                  "Unix time of the module's latest polling reply.");
    for (const auto& [name, stats] : modules)
      if (stats.last_seen)
        family.Module(name,
                      std::chrono::duration<double>(stats.last_seen->time_since_epoch()).count());
  }
  Family(&out, "brivex_gateway_mqtt_messages_published_total", "counter",
         "Messages handed to the broker connection, re-sends after a reconnect included.")
      .Plain(static_cast<double>(snapshot.link.published));
  Family(&out, "brivex_gateway_mqtt_reconnects_total", "counter",
         "Broker connections after the first.")
      .Plain(static_cast<double>(snapshot.link.reconnects));
  Family(&out, "brivex_gateway_mqtt_queue_length", "gauge",
         "Messages sent to the broker and not yet acknowledged.")
      .Plain(static_cast<double>(snapshot.link.queued));
  Family(&out, "brivex_gateway_mqtt_waiting_messages", "gauge",
         "Messages waiting for the broker to acknowledge earlier ones before they are sent.")
      .Plain(static_cast<double>(snapshot.link.waiting));
  Family(&out, "brivex_gateway_mqtt_messages_dropped_total", "counter",
         "Messages never sent: a retained value replaced by a newer one before it could be "
         "sent, or one not retained past the bound or while the broker was away.")
      .Plain(static_cast<double>(snapshot.link.dropped));
  Family(&out, "brivex_gateway_mqtt_connected", "gauge", "1 while the broker connection is up.")
      .Plain(snapshot.link.connected);
  return out;
}

namespace {

// Only refused connections read this: set around the inline call that refuses one.
thread_local bool refusing = false;

// The connection of one request, read and written through the socket's own time-outs
// (set on every accepted socket from the server's read and write time-outs), and cut
// off once it has lasted `longest`: a client sending a byte now and then does not hold a
// worker for long either.
class OneRequest : public httplib::Stream {
 public:
  OneRequest(socket_t sock, std::chrono::steady_clock::duration longest)
      : sock_(sock), until_(std::chrono::steady_clock::now() + longest) {}
  bool is_readable() const override { return std::chrono::steady_clock::now() < until_; }
  bool is_writable() const override { return std::chrono::steady_clock::now() < until_; }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    return httplib::detail::read_socket(sock_, ptr, size, CPPHTTPLIB_RECV_FLAGS);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  std::chrono::steady_clock::time_point until_;
};

}  // namespace

// The library queues every accepted connection without a bound and lets each wait for its
// first byte on a worker: idle clients would pile up descriptors until the process has
// none left. Here the queue refuses past its bound, on the accepting thread, and the
// socket is closed by the refusal itself.
class BoundedServer : public httplib::Server {
 public:
  BoundedServer() {
    new_task_queue = [this] { return new Queue(this); };
    // The socket time-outs every accepted connection gets.
    set_read_timeout(MetricsServer::kIdle);
    set_write_timeout(MetricsServer::kIdle);
  }
  uint64_t Refused() const { return refused_.load(); }

 private:
  class Queue : public httplib::TaskQueue {
   public:
    explicit Queue(BoundedServer* server) : server_(server) {
      for (size_t n = 0; n < MetricsServer::kWorkers; ++n)
        threads_.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> fn) override {
      {
        std::lock_guard lock(mutex_);
        if (held_ < MetricsServer::kMaxConnections || ending_) {
          ++held_;
          jobs_.push_back(std::move(fn));
          wake_.notify_one();
          return;
        }
      }
      // Runs here, at once: process_and_close_socket sees the flag and only refuses.
      ++server_->refused_;
      refusing = true;
      fn();
      refusing = false;
    }
    void shutdown() override {
      {
        std::lock_guard lock(mutex_);
        ending_ = true;
      }
      wake_.notify_all();
      for (std::thread& thread : threads_) thread.join();
    }

   private:
    void Work() {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // ending, nothing left
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        --held_;
      }
    }
    BoundedServer* server_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t held_ = 0;  // connections queued or being served
    bool ending_ = false;
    std::vector<std::thread> threads_;
  };

  // One request per connection, so that a connection's time is bounded as a whole; a
  // scraper connects again at its next scrape anyway.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (refusing) {
      static const char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      httplib::detail::send_socket(sock, kBusy, sizeof kBusy - 1, CPPHTTPLIB_SEND_FLAGS);
    } else {
      OneRequest stream(sock, MetricsServer::kLongest);
      bool closed = false;
      ok = process_request(stream, true, closed, nullptr);
    }
    httplib::detail::close_socket(sock);
    return ok;
  }

  std::atomic<uint64_t> refused_{0};
};

MetricsServer::MetricsServer(std::function<GatewaySnapshot()> snapshot)
    : snapshot_(std::move(snapshot)), server_(std::make_unique<BoundedServer>()) {}

MetricsServer::~MetricsServer() {
  Stop();
}

bool MetricsServer::Start(const std::string& host, int port, std::string* error) {
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    std::string text = MetricsText(snapshot_());
    Family(&text, "brivex_gateway_metrics_refused_connections_total", "counter",
           "Connections to this endpoint closed at once: too many were open.")
        .Plain(static_cast<double>(server_->Refused()));
    response.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
  });
  if (!server_->bind_to_port(host, port)) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + " for /metrics";
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop only reaches a server that is already running: wait for it, by the clock (a
  // count of short sleeps lasts as long as the machine makes them).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void MetricsServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace brivex_gateway
