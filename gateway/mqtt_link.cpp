#include "mqtt_link.h"

#include <random>

#include "log.h"

namespace brivex_gateway {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kMaxDelay{30000};
constexpr unsigned kMaxInflight = 500;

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

void MqttLink::AddSubscription(std::string filter, MessageHandler handler) {
  extra_.emplace_back(std::move(filter), std::move(handler));
}

void MqttLink::SetRetainedWatch(std::string topic, MessageHandler handler) {
  watches_[std::move(topic)] = std::move(handler);
}

void MqttLink::SetOnConnected(std::function<void()> on_connected) {
  on_connected_ = std::move(on_connected);
}

bool MqttLink::Start(std::string* error) {
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot create the MQTT client";
    return false;
  }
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
  // cap the walk stops at the first message still waiting for its turn.
  mosquitto_max_inflight_messages_set(mosq_, kMaxInflight);
  int rc = mosquitto_will_set(mosq_, will_topic_.c_str(), static_cast<int>(will_payload_.size()),
                              will_payload_.data(), 1, true);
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
      *error = std::string("TLS set-up failed (ca_file, cert_file, key_file): ") +
               mosquitto_strerror(rc);
      return false;
    }
  }
  mosquitto_connect_callback_set(mosq_, &OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &OnPublish);
  mosquitto_message_callback_set(mosq_, &OnMessage);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain) {
  std::lock_guard lock(mutex_);
  if (finishing_) return;
  if (retain) retained_[topic] = payload;
  if (!connected_) return;  // the retained ones go out with the next connection
  SendLocked(topic, payload, retain);
}

void MqttLink::SendLocked(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
    return;
  unacknowledged_.insert(mid);
  ++published_;
}

LinkStats MqttLink::Stats() const {
  std::lock_guard lock(mutex_);
  return {connected_, published_, reconnects_, unacknowledged_.size()};
}

void MqttLink::Finish(const std::vector<std::pair<std::string, std::string>>& last_retained,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  for (const auto& [topic, payload] : last_retained) {
    retained_[topic] = payload;
    if (connected_) SendLocked(topic, payload, true);
  }
  finishing_ = true;
  changed_.wait_for(lock, timeout, [&] { return !connected_ || unacknowledged_.empty(); });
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
    self->connected_ = true;
    self->just_connected_ = true;
    self->refused_rc_ = -1;
  } else if (rc != self->refused_rc_) {
    // Each cause once: the loop keeps retrying with backoff, and a bad password would
    // otherwise fill the journal.
    self->refused_rc_ = rc;
    Log("broker " + self->config_.host + ":" + std::to_string(self->config_.port) +
        " refused the connection: " + ConnackText(rc) +
        (rc == 4 || rc == 5 ? " (check username and password_file); retrying" : "; retrying"));
  }
}

void MqttLink::OnDisconnect(mosquitto*, void* user, int) {
  auto* self = static_cast<MqttLink*>(user);
  {
    std::lock_guard lock(self->mutex_);
    if (self->connected_ && !self->finishing_) Log("broker connection lost");
    self->connected_ = false;
    self->unacknowledged_.clear();
  }
  self->changed_.notify_all();
}

void MqttLink::OnPublish(mosquitto*, void* user, int mid) {
  auto* self = static_cast<MqttLink*>(user);
  {
    std::lock_guard lock(self->mutex_);
    self->unacknowledged_.erase(mid);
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
  if (message->retain) return;  // a command left retained by someone is not a new command
  for (const auto& [filter, handler] : self->extra_) {
    bool matches = false;
    if (mosquitto_topic_matches_sub(filter.c_str(), message->topic, &matches) == MOSQ_ERR_SUCCESS &&
        matches) {
      handler(message->topic, payload);
      return;
    }
  }
  if (self->handler_) self->handler_(message->topic, payload);
}

void MqttLink::Announce() {
  for (const std::string& filter : filters_) mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
  for (const auto& [filter, handler] : extra_)
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
  // Before the kept retained messages go out: the broker answers with what it held, and
  // only then takes our own copy.
  for (const auto& [topic, handler] : watches_)
    mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [topic, payload] : retained_) SendLocked(topic, payload, true);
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
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    if (need_connect) {
      const int rc =
          first ? mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s)
                : mosquitto_reconnect(mosq_);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!said_down_) {
          said_down_ = true;
          Log("broker " + config_.host + ":" + std::to_string(config_.port) +
              " unreachable: " + mosquitto_strerror(rc) + "; retrying");
        }
        if (!WaitBackoff()) break;
        continue;
      }
      first = false;
      need_connect = false;
    }
    const int rc = mosquitto_loop(mosq_, 100, 1);
    bool announce = false;
    {
      std::lock_guard lock(mutex_);
      announce = just_connected_;
      just_connected_ = false;
    }
    if (announce) {
      Log("broker " + config_.host + ":" + std::to_string(config_.port) + " connected");
      said_down_ = false;
      delay_ = kFirstDelay;
      Announce();
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      {
        std::lock_guard lock(mutex_);
        if (connected_ && !finishing_) Log("broker connection lost");
        connected_ = false;
        unacknowledged_.clear();
      }
      changed_.notify_all();
      need_connect = true;
      if (!WaitBackoff()) break;
    }
  }
  mosquitto_disconnect(mosq_);
  // Lets the DISCONNECT leave before the socket closes.
  mosquitto_loop(mosq_, 50, 1);
}

}  // namespace brivex_gateway
