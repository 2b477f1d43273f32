// The gateway's one broker connection. libmosquitto is driven from a thread of our own
// (mosquitto_loop), so that its callbacks run on one known thread and reconnecting follows
// our backoff. Publishing only queues the message and wakes that thread: no module thread
// ever waits for the network.
//
// Every retained message is also kept here, latest payload per topic, and sent again on
// each new broker connection: a broker that restarted without persistence learns the whole
// state back, and a late subscriber always finds it retained.
//
// What waits for the broker is bounded, whatever the broker does: at most kMaxInflight
// messages are handed to libmosquitto unacknowledged; behind them wait only the retained
// topics whose latest value is not sent yet (once each, in the order of their latest
// change: a value replaced before it could leave is dropped) and at most
// kMaxWaitingPlain messages that are not retained (the oldest dropped first; all of them
// while the broker is away). Every message so dropped is counted (LinkStats::dropped).
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config.h"

namespace brivex_gateway {

// What the link has done since the gateway started, for the stats topic and /metrics.
struct LinkStats {
  bool connected = false;
  uint64_t published = 0;   // messages handed to the broker connection (re-sends included)
  uint64_t reconnects = 0;  // connections after the first
  size_t queued = 0;        // QoS 1 messages sent and not yet acknowledged by the broker
  size_t waiting = 0;       // messages waiting for room to be sent
  uint64_t dropped = 0;     // messages never sent: replaced by a newer value, or not retained
                            // and past the bound or published while the broker was away
};

class MqttLink {
 public:
  static constexpr size_t kMaxInflight = 500;
  static constexpr size_t kMaxWaitingPlain = 1000;

  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  // `will_topic` gets `will_payload` (retained, QoS 1) from the broker when the gateway
  // vanishes without a clean disconnect.
  MqttLink(const MqttConfig& config, std::string password, std::string will_topic,
           std::string will_payload);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Topic filters subscribed on every new connection, and who gets the messages (called on
  // the link's thread; it must not block).
  void SetSubscriptions(std::vector<std::string> filters, MessageHandler handler);
  // One more filter, its messages (not retained ones, unless `retained_too`: a Sparkplug
  // host's STATE is retained by design) going to `handler` instead of the one of
  // SetSubscriptions. Set before Start.
  void AddSubscription(std::string filter, MessageHandler handler, bool retained_too = false);
  // A topic whose retained message (what the broker held before we connected) is handed to
  // `handler` on each new connection; live messages on it are not. One call per topic; set
  // before Start.
  void SetRetainedWatch(std::string topic, MessageHandler handler);
  // Called on the link's thread after each new connection, once subscriptions and the kept
  // retained messages went out.
  void SetOnConnected(std::function<void()> on_connected);

  // A will that changes with each connection (a Sparkplug NDEATH, whose bdSeq does): asked
  // for on the link's thread before every connect, QoS 1, and used instead of the
  // constructor's. Set before Start.
  struct Will {
    std::string topic, payload;
    bool retain = false;
  };
  void SetWillSource(std::function<Will()> source);

  // False with the reason when the client could not be set up (TLS files, options).
  bool Start(std::string* error);
  // Retained messages are kept and re-sent on reconnect; others are dropped while the
  // broker is away. Never waits for the broker (see the bounds above).
  void Publish(const std::string& topic, const std::string& payload, bool retain);
  // The same at QoS 0 or 1 (the other Publish: 1). Only messages that are not retained
  // may be QoS 0.
  void Publish(const std::string& topic, const std::string& payload, bool retain, int qos);
  // Ends the connection and makes a new one, after the usual backoff (a Sparkplug node
  // whose primary host went away must come back in a new session). Never waits.
  void Reconnect();
  // Publishes the last messages (kept like the others), waits until the broker has
  // acknowledged everything sent so far (at most `timeout`), disconnects and ends the
  // thread. Later Publish calls are ignored.
  void Finish(const std::vector<std::pair<std::string, std::string>>& last_retained,
              std::chrono::milliseconds timeout);

  // The time the link's thread last went round its loop (for the service watchdog).
  std::chrono::steady_clock::time_point LastBeat() const;

  LinkStats Stats() const;

 private:
  struct Kept {
    std::string payload;
    uint64_t changed = 0;  // when it last changed, in the order of publish calls
  };
  // Hashed, not ordered: every publish looks its topic up here, and the order of resending
  // is `changed`'s. Never erased from, so an entry's address stays valid.
  using KeptTopics = std::unordered_map<std::string, Kept>;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  // Options, credentials, TLS and callbacks on a new (or reinitialised) client.
  bool Configure(std::string* error);
  void Run();
  void Announce();
  bool WaitBackoff();
  // Logs `cause` (a failure to connect) unless it was logged since the last connection.
  void SayOnce(const std::string& cause);
  // Why a connection attempt ended before the broker accepted it, in words.
  std::string AttemptFailure(int rc);
  // With mutex_ held: the retained value `kept` is to be sent (again).
  void WaitRetainedLocked(KeptTopics::value_type& kept);
  // With mutex_ held: `kept` has a new value, sent after every change before it. Returns
  // whether an older value of it was still waiting (and is now never sent).
  bool ReplaceRetainedLocked(KeptTopics::value_type& kept, const std::string& payload);
  // With mutex_ held: hands waiting messages over while there is room.
  void DrainLocked();
  // With mutex_ held: the connection is gone; what is not retained is dropped.
  void LostLocked();
  // With mutex_ held: sends one message, counted, its id kept until acknowledged.
  void SendLocked(const std::string& topic, const std::string& payload, bool retain, int qos = 1);

  const MqttConfig config_;
  const std::string password_;
  const std::string will_topic_, will_payload_;
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> filters_;
  MessageHandler handler_;
  struct Extra {
    std::string filter;
    MessageHandler handler;
    bool retained_too = false;
  };
  std::vector<Extra> extra_;
  std::map<std::string, MessageHandler> watches_;
  std::function<void()> on_connected_;
  std::function<Will()> will_source_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  KeptTopics retained_;
  // Retained topics whose latest value this connection has not been sent, by `changed`:
  // their entries in retained_, so that neither a topic is copied nor looked up again.
  std::map<uint64_t, KeptTopics::value_type*> waiting_retained_;
  struct Plain {
    uint64_t order;
    std::string topic, payload;
    int qos = 1;
  };
  std::deque<Plain> waiting_plain_;  // not retained, in order, at most kMaxWaitingPlain
  uint64_t order_ = 0;               // publish calls so far
  uint64_t dropped_ = 0;
  // Message ids sent and not yet acknowledged, one flag per possible id (libmosquitto's
  // are 16 bits): marking one costs neither a node nor a search.
  std::vector<bool> unacknowledged_ = std::vector<bool>(65536);
  size_t unacknowledged_count_ = 0;
  // The session: CONNACK accepted and not lost since. Messages go out only once it is
  // also subscribed (connected_): a retained message of ours sent before the subscription
  // of a watched topic would come back as what the broker held before us.
  bool session_ = false;
  bool connected_ = false;  // session_, and subscribed (Announce)
  bool finishing_ = false;
  bool ever_connected_ = false;
  uint64_t published_ = 0, reconnects_ = 0;
  bool stop_ = false;
  bool reconnect_ = false;  // asked for by Reconnect, not yet done
  std::atomic<int64_t> beat_{0};
  // Set by the callbacks, acted on by the loop outside them.
  bool just_connected_ = false;
  bool refused_ = false;   // this attempt's CONNACK was a refusal (logged as such)
  bool accepted_ = false;  // this attempt's CONNACK accepted the connection
  // The link thread's own: the failures logged since the last connection, each once.
  std::set<std::string> said_;
  // What libmosquitto logged as errors during the current attempt (the TLS errors).
  std::mutex log_mutex_;
  std::string attempt_errors_;
  long attempt_verify_ = 0;  // X509_V_OK, or the failed handshake's certificate check
  std::chrono::milliseconds delay_{1000};
  std::thread thread_;
};

}  // namespace brivex_gateway
