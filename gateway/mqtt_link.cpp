#include "mqtt_link.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>

#include "log.h"

namespace brivex_gateway {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kMaxDelay{30000};

std::string ConnackText(int rc) {
  switch (rc) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "client id rejected";
    case 3:
      return "broker unavailable";
    case 4:
      return "bad username or password";
    case 5:
      return "not authorised";
    default:
      return mosquitto_connack_string(rc);
  }
}

}  // namespace

MqttLink::MqttLink(const MqttConfig& config, std::string password, std::string will_topic,
                   std::string will_payload)
    : config_(config),
      password_(std::move(password)),
      will_topic_(std::move(will_topic)),
      will_payload_(std::move(will_payload)) {}

MqttLink::~MqttLink() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void MqttLink::SetSubscriptions(std::vector<std::string> filters, MessageHandler handler) {
  filters_ = std::move(filters);
  handler_ = std::move(handler);
}

void MqttLink::AddSubscription(std::string filter, MessageHandler handler, bool retained_too) {
  extra_.push_back({std::move(filter), std::move(handler), retained_too});
}

void MqttLink::SetRetainedWatch(std::string topic, MessageHandler handler) {
  watches_[std::move(topic)] = std::move(handler);
}

void MqttLink::SetOnConnected(std::function<void()> on_connected) {
  on_connected_ = std::move(on_connected);
}

void MqttLink::SetWillSource(std::function<Will()> source) {
  will_source_ = std::move(source);
}

bool MqttLink::Start(std::string* error) {
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot create the MQTT client";
    return false;
  }
  if (!Configure(error)) return false;
  if (!config_.tls && !config_.username.empty() && !config_.password_file.empty())
    Log("warning: the broker password goes to " + config_.host + ":" +
        std::to_string(config_.port) +
        " in clear (mqtt://): anyone on the network path can read it; use mqtts://");
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool MqttLink::Configure(std::string* error) {
  // Publishing from the module threads only queues; the loop thread writes.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A command's confirmation must not wait for the broker's delayed acknowledgement of
  // the publish before it.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // QoS 1 messages not yet acknowledged. The client's default of 20 caps a cell's publishes
  // at 20 per broker round trip. No cap is worse: the client walks its whole list of
  // unacknowledged messages on every acknowledgement, so a cell coming online at once
  // (tens of thousands of retained messages) costs time quadratic in the backlog. With a
  // cap the walk stops at the first message still waiting for its turn. The link never
  // hands over more than the cap, so libmosquitto queues nothing behind it.
  mosquitto_max_inflight_messages_set(mosq_, kMaxInflight);
  const Will will = will_source_ ? will_source_() : Will{will_topic_, will_payload_, true};
  int rc = mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                              will.payload.data(), 1, will.retain);
  if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty())
    rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                   config_.password_file.empty() ? nullptr : password_.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("MQTT options refused: ") + mosquitto_strerror(rc);
    return false;
  }
  if (config_.tls) {
    rc = mosquitto_tls_set(mosq_, config_.ca_file.empty() ? nullptr : config_.ca_file.c_str(),
                           config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                           config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                           config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "TLS set-up failed: ";
      // libmosquitto says only "invalid arguments": name the file.
      std::string unreadable;
      for (const auto& [key, path] :
           {std::pair<const char*, const std::string&>{"ca_file", config_.ca_file},
            {"cert_file", config_.cert_file},
            {"key_file", config_.key_file}})
        if (!path.empty() && !std::ifstream(path))
          unreadable += (unreadable.empty() ? "" : ", ") + std::string(key) + " " + path;
      *error += unreadable.empty() ? mosquitto_strerror(rc) : unreadable + " cannot be read";
      return false;
    }
  }
  mosquitto_connect_callback_set(mosq_, &OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &OnPublish);
  mosquitto_message_callback_set(mosq_, &OnMessage);
  // Only until the broker accepts: the TLS errors are reported through it. Once connected
  // it would format a line for every message sent.
  mosquitto_log_callback_set(mosq_, &OnLog);
  return true;
}

void MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain) {
  Publish(topic, payload, retain, 1);
}

void MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
  std::lock_guard lock(mutex_);
  if (finishing_) return;
  if (retain) {
    // A value still waiting is replaced: only the latest of a topic is worth sending.
    if (ReplaceRetainedLocked(*retained_.try_emplace(topic).first, payload)) ++dropped_;
  } else if (!connected_) {
    ++dropped_;  // a result or a report sent late would mislead
    return;
  } else {
    waiting_plain_.push_back({++order_, topic, payload, qos});
    if (waiting_plain_.size() > kMaxWaitingPlain) {
      waiting_plain_.pop_front();
      ++dropped_;
    }
  }
  DrainLocked();
}

void MqttLink::WaitRetainedLocked(KeptTopics::value_type& kept) {
  waiting_retained_.emplace(kept.second.changed, &kept);
}

bool MqttLink::ReplaceRetainedLocked(KeptTopics::value_type& kept, const std::string& payload) {
  Kept& value = kept.second;
  value.payload = payload;
  const bool replaced = value.changed != 0 && waiting_retained_.erase(value.changed) != 0;
  value.changed = ++order_;
  // The newest change: it goes at the end.
  waiting_retained_.emplace_hint(waiting_retained_.end(), value.changed, &kept);
  return replaced;
}

void MqttLink::DrainLocked() {
  while (connected_ && unacknowledged_count_ < kMaxInflight) {
    const bool retained_first =
        !waiting_retained_.empty() &&
        (waiting_plain_.empty() || waiting_retained_.begin()->first < waiting_plain_.front().order);
    if (retained_first) {
      const auto it = waiting_retained_.begin();
      const KeptTopics::value_type& kept = *it->second;
      waiting_retained_.erase(it);
      SendLocked(kept.first, kept.second.payload, true);
    } else if (!waiting_plain_.empty()) {
      Plain plain = std::move(waiting_plain_.front());
      waiting_plain_.pop_front();
      SendLocked(plain.topic, plain.payload, false, plain.qos);
    } else {
      break;
    }
  }
}

void MqttLink::LostLocked() {
  session_ = false;
  connected_ = false;
  std::fill(unacknowledged_.begin(), unacknowledged_.end(), false);
  unacknowledged_count_ = 0;
  dropped_ += waiting_plain_.size();
  waiting_plain_.clear();
}

void MqttLink::SendLocked(const std::string& topic, const std::string& payload, bool retain,
                          int qos) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), qos, retain) != MOSQ_ERR_SUCCESS) {
    // The connection is going: a retained value goes again with the next one.
    if (!retain) ++dropped_;
    return;
  }
  const auto id = static_cast<uint16_t>(mid);
  if (!unacknowledged_[id]) {
    unacknowledged_[id] = true;
    ++unacknowledged_count_;
  }
  ++published_;
}

void MqttLink::Reconnect() {
  {
    std::lock_guard lock(mutex_);
    reconnect_ = true;
  }
  changed_.notify_all();
}

LinkStats MqttLink::Stats() const {
  std::lock_guard lock(mutex_);
  return {connected_,
          published_,
          reconnects_,
          unacknowledged_count_,
          waiting_retained_.size() + waiting_plain_.size(),
          dropped_};
}

void MqttLink::Finish(const std::vector<std::pair<std::string, std::string>>& last_retained,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  for (const auto& [topic, payload] : last_retained)
    ReplaceRetainedLocked(*retained_.try_emplace(topic).first, payload);
  finishing_ = true;
  DrainLocked();
  // The loop thread hands the rest over as the broker acknowledges.
  changed_.wait_for(lock, timeout, [&] {
    return !connected_ ||
           (unacknowledged_count_ == 0 && waiting_retained_.empty() && waiting_plain_.empty());
  });
  stop_ = true;
  lock.unlock();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::chrono::steady_clock::time_point MqttLink::LastBeat() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(beat_.load()));
}

void MqttLink::OnConnect(mosquitto*, void* user, int rc) {
  auto* self = static_cast<MqttLink*>(user);
  std::lock_guard lock(self->mutex_);
  if (rc == 0) {
    if (self->ever_connected_) ++self->reconnects_;
    self->ever_connected_ = true;
    self->session_ = true;
    self->just_connected_ = true;
    self->accepted_ = true;
  } else {
    // Each cause once (SayOnce): the loop keeps retrying with backoff, and a bad password
    // would otherwise fill the journal.
    self->refused_ = true;
    self->SayOnce("refused the connection: " + ConnackText(rc) +
                  (rc == 4 || rc == 5 ? " (check username and password_file)" : ""));
  }
}

void MqttLink::OnDisconnect(mosquitto*, void* user, int rc) {
  auto* self = static_cast<MqttLink*>(user);
  {
    std::lock_guard lock(self->mutex_);
    // rc 0: our own disconnect (Reconnect), said where it is asked for.
    if (self->session_ && !self->finishing_ && rc != 0)
      Log(std::string("broker connection lost: ") + mosquitto_strerror(rc));
    self->LostLocked();
  }
  self->changed_.notify_all();
}

void MqttLink::OnPublish(mosquitto*, void* user, int mid) {
  auto* self = static_cast<MqttLink*>(user);
  {
    std::lock_guard lock(self->mutex_);
    const auto id = static_cast<uint16_t>(mid);
    if (self->unacknowledged_[id]) {
      self->unacknowledged_[id] = false;
      --self->unacknowledged_count_;
    }
  }
  self->changed_.notify_all();
}

void MqttLink::OnMessage(mosquitto*, void* user, const mosquitto_message* message) {
  auto* self = static_cast<MqttLink*>(user);
  std::string payload(static_cast<const char*>(message->payload),
                      static_cast<size_t>(message->payloadlen));
  if (auto watch = self->watches_.find(message->topic); watch != self->watches_.end()) {
    if (message->retain && watch->second) watch->second(message->topic, payload);
    return;
  }
  for (const Extra& extra : self->extra_) {
    bool matches = false;
    if (mosquitto_topic_matches_sub(extra.filter.c_str(), message->topic, &matches) ==
            MOSQ_ERR_SUCCESS &&
        matches) {
      if (!message->retain || extra.retained_too) extra.handler(message->topic, payload);
      return;
    }
  }
  if (message->retain) return;  // a command left retained by someone is not a new command
  if (self->handler_) self->handler_(message->topic, payload);
}

void MqttLink::OnLog(mosquitto* mosq, void* user, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* self = static_cast<MqttLink*>(user);
  // The certificate check's result, read while the failed handshake still has it: a
  // handshake that fails within the connect is gone by the time the connect returns.
  const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(mosq));
  const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  // Not mutex_: libmosquitto may log from inside a call made with it held.
  std::lock_guard lock(self->log_mutex_);
  if (verify != X509_V_OK) self->attempt_verify_ = verify;
  if (self->attempt_errors_.size() < 1000)
    self->attempt_errors_ += (self->attempt_errors_.empty() ? "" : "; ") + std::string(text);
}

void MqttLink::SayOnce(const std::string& cause) {
  if (said_.insert(cause).second)
    Log("broker " + config_.host + ":" + std::to_string(config_.port) + " " + cause + "; retrying");
}

std::string MqttLink::AttemptFailure(int rc) {
  std::string errors;
  long verify = X509_V_OK;
  {
    std::lock_guard lock(log_mutex_);
    errors.swap(attempt_errors_);
    std::swap(verify, attempt_verify_);
  }
  if (rc == MOSQ_ERR_INVAL)  // what mosquitto_loop says of a descriptor select cannot take
    return "cannot be served: the connection's descriptor is above 1023 (the process has too "
           "many open)";
  if (rc != MOSQ_ERR_TLS) {
    std::string text =
        std::string("closed the connection before accepting it (") + mosquitto_strerror(rc) + ")";
    // A TLS listener drops a client that speaks MQTT in clear.
    if (!config_.tls) text += "; if the port takes TLS only, the url must be mqtts://";
    return text;
  }
  // libmosquitto's own words, without its prefixes.
  std::string detail;
  for (size_t at = 0; at < errors.size();) {
    size_t end = errors.find("; ", at);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(at, end - at);
    at = end + 2;
    if (line.starts_with("OpenSSL Error[")) line.erase(0, line.find("]: ") + 3);
    if (line.starts_with("Error: ")) line.erase(0, 7);
    while (!line.empty() && line.back() == '.') line.pop_back();
    if (!line.empty()) detail += (detail.empty() ? "" : ", ") + line;
  }
  if (errors.find("host name verification failed") != std::string::npos)
    return "failed TLS: its certificate is not for host " + config_.host +
           " (host name verification failed); the url must name a host the certificate names";
  if (verify == X509_V_OK) {
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(mosq_));
    if (ssl != nullptr) verify = SSL_get_verify_result(ssl);
  }
  if (verify != X509_V_OK)
    return std::string("failed TLS: its certificate is not trusted (") +
           X509_verify_cert_error_string(verify) + "); " +
           (config_.ca_file.empty() ? "without ca_file only the system's authorities are trusted"
                                    : "check ca_file " + config_.ca_file);
  return "failed TLS" + (detail.empty() ? std::string() : " (" + detail + ")") +
         "; is the port a TLS port?";
}

void MqttLink::Announce() {
  for (const std::string& filter : filters_) mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
  for (const Extra& extra : extra_) mosquitto_subscribe(mosq_, nullptr, extra.filter.c_str(), 1);
  // Before the kept retained messages go out: the broker answers with what it held, and
  // only then takes our own copy.
  for (const auto& [topic, handler] : watches_)
    mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  {
    // All of them again, in the order they changed (a status after the values published
    // before it), as fast as the broker acknowledges.
    std::lock_guard lock(mutex_);
    if (!session_) return;  // lost again before it was subscribed: the loop reconnects
    connected_ = true;
    for (auto& kept : retained_) WaitRetainedLocked(kept);
    DrainLocked();
  }
  if (on_connected_) on_connected_();
}

bool MqttLink::WaitBackoff() {
  static thread_local std::mt19937 random{std::random_device{}()};
  // Drawn from [delay/2, delay], doubling up to the ceiling, like the modules' backoff.
  std::uniform_int_distribution<long> draw(delay_.count() / 2, delay_.count());
  const std::chrono::milliseconds wait{draw(random)};
  delay_ = std::min(delay_ * 2, kMaxDelay);
  // In slices, still beating: waiting out a backoff is the thread doing its work.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    beat_ = std::chrono::steady_clock::now().time_since_epoch().count();
    changed_.wait_until(
        lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
  return !stop_;
}

void MqttLink::Run() {
  bool need_connect = true, first = true;
  for (;;) {
    beat_ = std::chrono::steady_clock::now().time_since_epoch().count();
    // One lock per turn where it can be: the loop goes round once per message published.
    bool reconnect = false;
    const bool connecting = need_connect;
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      if (!connecting) reconnect = std::exchange(reconnect_, false);
    }
    if (need_connect) {
      if (!first) {
        // A new client for each attempt: libmosquitto would otherwise keep the messages
        // of the lost connection and send them again besides ours, growing its queue
        // with every reconnection to a broker that does not read.
        // Without mutex_ (the callbacks take it under libmosquitto's own locks): no other
        // thread touches the client while it is not connected.
        std::string error;
        const bool configured = mosquitto_reinitialise(mosq_, config_.client_id.c_str(), true,
                                                       this) == MOSQ_ERR_SUCCESS &&
                                Configure(&error);
        if (!configured) {
          SayOnce("cannot be connected: " + (error.empty() ? "client set-up failed" : error));
          if (!WaitBackoff()) break;
          continue;
        }
      }
      {
        std::lock_guard lock(log_mutex_);
        attempt_errors_.clear();
        attempt_verify_ = X509_V_OK;
      }
      {
        std::lock_guard lock(mutex_);
        refused_ = accepted_ = false;
      }
      const int rc =
          mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
      first = false;
      if (rc != MOSQ_ERR_SUCCESS) {
        // The TLS handshake may end within the connect (when the socket connects at once)
        // or in the loop: one cause, one text, wherever it ended.
        SayOnce(rc == MOSQ_ERR_TLS ? AttemptFailure(rc)
                                   : std::string("unreachable: ") + mosquitto_strerror(rc));
        if (!WaitBackoff()) break;
        need_connect = true;
        continue;
      }
      need_connect = false;
    }
    if (connecting) {
      std::lock_guard lock(mutex_);
      reconnect = std::exchange(reconnect_, false);
    }
    // The next loop finds the connection gone and goes the way of a lost one.
    if (reconnect) {
      Log("broker " + config_.host + ":" + std::to_string(config_.port) +
          " disconnected for a new session");
      mosquitto_disconnect(mosq_);
    }
    const int rc = mosquitto_loop(mosq_, 100, 1);
    bool announce = false, was_connected = false, refused = false;
    {
      std::lock_guard lock(mutex_);
      announce = std::exchange(just_connected_, false);
      was_connected = accepted_;
      refused = refused_;
      // Acknowledgements made room (a new session drains in Announce).
      if (!announce && rc == MOSQ_ERR_SUCCESS) DrainLocked();
    }
    if (announce) {
      mosquitto_log_callback_set(mosq_, nullptr);
      Log("broker " + config_.host + ":" + std::to_string(config_.port) + " connected");
      said_.clear();
      delay_ = kFirstDelay;
      Announce();
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      if (!was_connected && !refused) SayOnce(AttemptFailure(rc));
      {
        std::lock_guard lock(mutex_);
        if (session_ && !finishing_)
          Log(std::string("broker connection lost: ") + mosquitto_strerror(rc));
        LostLocked();
      }
      changed_.notify_all();
      need_connect = true;
      if (!WaitBackoff()) break;
      continue;
    }
    changed_.notify_all();
  }
  mosquitto_disconnect(mosq_);
  // Lets the DISCONNECT leave before the socket closes.
  mosquitto_loop(mosq_, 50, 1);
}

}  // namespace brivex_gateway
