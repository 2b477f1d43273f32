/*
 * Turns a snapshot of the gateway's numbers into Prometheus text and serves it over HTTP. Every
 * request to /metrics calls the snapshot function and builds the text afresh from that one result,
 * so nothing is kept between scrapes. The families are appended one after another to a single
 * string by a small helper that writes the header first and the samples after it. Binding happens
 * on the caller's thread, so a failure is known at once; listening then runs on a thread that Stop
 * ends and joins.
 */
#include "metrics.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>

namespace brivex_gateway {

namespace {

// Seventeen significant digits bring a double back unchanged from text, while %g keeps whole
// numbers short: 42 prints as 42, 0.1 as 0.10000000000000001.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// One family: HELP, TYPE and its samples.
class Family {
 public:
  // The header is written on construction, so the samples of one family must be done before the
  // next is constructed. The string is borrowed and must outlive the object.
  Family(std::string* out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    *out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // For a module named press and the value 1 the line ends in {module="press"} 1.
  void Module(const std::string& module, double value) {
    *out_ += name_ + "{module=\"" + EscapeLabelValue(module) + "\"} " + Number(value) + "\n";
  }
  void Plain(double value) { *out_ += name_ + " " + Number(value) + "\n"; }

 private:
  std::string* out_;
  std::string name_;
};

}  // namespace

// Works in one pass over the input, so the backslashes it adds are not escaped again: a"b becomes
// a\"b.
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

// The format wants all samples of a family in one group, hence one walk over the modules per
// family instead of one per module. Without modules those families are headers only.
std::string MetricsText(const GatewaySnapshot& snapshot) {
  std::string out;
  const auto& modules = snapshot.modules;
  {
    Family family(&out, "brivex_module_online", "gauge",
                  "1 while the module is connected and polled, else 0.");
    // The comparison converts to 1 or 0, so "offline" and "error" both read as 0.
    for (const auto& [name, stats] : modules) family.Module(name, stats.status == "online");
  }
  {
    Family family(&out, "brivex_module_round_trip_seconds", "gauge",
                  "Request to answer of the latest exchange answered by the module.");
    // Milliseconds become seconds, the base unit Prometheus expects: 250 gives 0.25.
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
    // The duration in double keeps the fraction of a second that a cast to whole seconds would
    // drop.
    for (const auto& [name, stats] : modules)
      if (stats.last_seen)
        family.Module(name,
                      std::chrono::duration<double>(stats.last_seen->time_since_epoch()).count());
  }
  // The temporary lives until the end of the statement, so header and single sample are written
  // together.
  Family(&out, "brivex_gateway_mqtt_messages_published_total", "counter",
         "Messages handed to the broker connection, re-sends after a reconnect included.")
      .Plain(static_cast<double>(snapshot.link.published));
  Family(&out, "brivex_gateway_mqtt_reconnects_total", "counter",
         "Broker connections after the first.")
      .Plain(static_cast<double>(snapshot.link.reconnects));
  Family(&out, "brivex_gateway_mqtt_queue_length", "gauge",
         "Messages sent to the broker and not yet acknowledged.")
      .Plain(static_cast<double>(snapshot.link.queued));
  Family(&out, "brivex_gateway_mqtt_connected", "gauge", "1 while the broker connection is up.")
      .Plain(snapshot.link.connected);
  return out;
}

MetricsServer::MetricsServer(std::function<GatewaySnapshot()> snapshot)
    : snapshot_(std::move(snapshot)), server_(std::make_unique<httplib::Server>()) {}

// Defined here, where httplib::Server is a complete type, because unique_ptr needs that to delete
// it. Destroying a thread that is still joinable would terminate the process, so the server is
// stopped first.
MetricsServer::~MetricsServer() {
  Stop();
}

bool MetricsServer::Start(const std::string& host, int port, std::string* error) {
  // One scrape at a time is plenty, and keeps the gateway's thread count small.
  server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
  // The handler keeps a plain pointer to this object, which therefore has to outlive the serving
  // thread.
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(MetricsText(snapshot_()), "text/plain; version=0.0.4; charset=utf-8");
  });
  if (!server_->bind_to_port(host, port)) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + " for /metrics";
    return false;
  }
  // listen_after_bind blocks for as long as the server runs, so it needs a thread of its own.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop only reaches a server that is already running: wait for it, by the clock (a
  // count of short sleeps lasts as long as the machine makes them).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// Does nothing if Start failed to bind or Stop has already run, as there is no thread to join
// then. Otherwise stop makes the listening call return, which lets the join finish.
void MetricsServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace brivex_gateway
