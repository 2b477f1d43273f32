/*
 * Links one module to the broker with two threads that share a reconnecting session. Poll opens
 * the session, reads outputs and identity after each connection, goes online, and from then on
 * passes replies to HandleReply and lets FlushState send the snapshot. Command checks and queues
 * requests, which Work takes in order and Execute carries out as read, write and read-back. mutex_
 * guards the shared state and the publishing; exchange_mutex_ keeps the two threads' exchanges
 * apart and is taken first where both are held. BeginStop has to come before Join, or the threads
 * would not end.
 */
#include "module_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log.h"

namespace brivex_gateway {

namespace {

using brivex_reconnect::ReconnectingSession;
using brivex_reconnect::Transition;

// One step of a command (read, write, read-back), a slow module's poll in flight included.
constexpr int kExchangeTimeoutMs = 4000;
// Counts waiting commands only: the one being executed has already left the queue.
constexpr size_t kMaxQueued = 8;
// The snapshot follows changes, but at most this often: a chattering input must not turn
// into a flood of snapshots.
constexpr std::chrono::milliseconds kStateMinInterval{500};

// The same variable passes the buffer size in and brings the text length back. Clamping at 0
// matters because a negative length cast to size_t would become a huge one.
std::string LibraryError() {
  char text[512];
  int32_t length = sizeof text;
  _Brivex_GetLastError(text, &length);
  std::string error(text, static_cast<size_t>(std::max(0, length)));
  const size_t tab = error.find('\t');  // drop the "(function)" tail
  return tab == std::string::npos ? error : error.substr(0, tab);
}

// Also serves as the measure of equality for the snapshot: two readings with the same three
// decimals count as unchanged.
std::string Volts(double volts) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", volts);
  return text;
}

// gmtime_r fills a local struct, so bridges on different threads do not share a static buffer.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Byte n becomes bit n, and any nonzero byte counts as set: 1, 0, 1 followed by zeros gives 5.
uint16_t Bits(const uint8_t* bytes) {
  uint16_t bits = 0;
  for (int n = 0; n < 16; ++n)
    if (bytes[n] != 0) bits = static_cast<uint16_t>(bits | (1u << n));
  return bits;
}

const char* OnOff(uint16_t bits, int n) {
  return (bits >> n) & 1 ? "ON" : "OFF";
}

}  // namespace

ModuleBridge::ModuleBridge(const ModuleConfig& config, const std::string& prefix, MqttLink* link)
    : config_(config), base_(prefix + "/" + config.name + "/"), link_(link) {
  // The snapshot's longest interval is the shortest max interval among the enabled analog inputs,
  // capped at 60 s. Limits of 10000 and 90000 ms give 10000; with no analog input enabled it stays
  // 60000.
  int max_ms = 60000;
  for (int k = 0; k < 16; ++k)
    if ((config_.analog_inputs >> k) & 1)
      max_ms = std::min(max_ms, config_.analog[k].max_interval_ms);
  state_max_ = std::chrono::milliseconds(max_ms);
}

// Harmless after an explicit stop: Join skips threads already joined, and the session has been
// moved out by then.
ModuleBridge::~ModuleBridge() {
  BeginStop();
  Join();
}

// The first status is published before the threads exist, so nothing from Poll can come ahead of
// it.
void ModuleBridge::Start() {
  {
    std::lock_guard lock(mutex_);
    SetStatus("offline", "not connected yet");
  }
  poller_ = std::thread([this] { Poll(); });
  worker_ = std::thread([this] { Work(); });
}

// The flag is set under the mutex so that a waiting thread cannot test it, miss the notification
// and sleep on. This only signals, so several bridges can be told to stop before any is waited
// for.
void ModuleBridge::BeginStop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

// The session is closed after both threads have ended, when neither can be using it. It is moved
// out under the lock and closed without it, and a second call finds nothing left to close.
void ModuleBridge::Join() {
  if (poller_.joinable()) poller_.join();
  if (worker_.joinable()) worker_.join();
  std::shared_ptr<ReconnectingSession> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(session_);
  }
  if (session) session->Close();
}

// Handed to the caller rather than published here, because PublishLocked drops everything once
// stopping_ is set.
std::vector<std::pair<std::string, std::string>> ModuleBridge::OfflineMessages() const {
  return {{base_ + "status", "offline"}, {base_ + "status/reason", "gateway stopped"}};
}

// Status and queue length are kept outside stats_, so they are filled in under the same lock to
// match the counters.
ModuleStats ModuleBridge::Stats() const {
  std::lock_guard lock(mutex_);
  ModuleStats stats = stats_;
  stats.status = status_;
  stats.commands_waiting = queue_.size();
  return stats;
}

ModuleIdentity ModuleBridge::Identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

// Stored without a lock and read by the polling thread without one, so it must be set before
// Start.
void ModuleBridge::SetOnIdentity(std::function<void()> on_identity) {
  on_identity_ = std::move(on_identity);
}

// Takes mutex_ itself; code that already holds it reads stopping_ directly.
bool ModuleBridge::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// The caller holds mutex_. That makes the test of stopping_ and the publish one step: once
// BeginStop has set the flag, no late reply or result goes out.
void ModuleBridge::PublishLocked(const std::string& subtopic, const std::string& payload,
                                 bool retain) {
  if (!stopping_) link_->Publish(base_ + subtopic, payload, retain);
}

// The caller holds mutex_. An unchanged status and reason are not sent again, so repeated failures
// with one cause stay quiet. The reason goes out first, so that whoever reacts to the status finds
// the matching reason already there.
void ModuleBridge::SetStatus(const std::string& status, const std::string& reason) {
  if (status == status_ && reason == reason_) return;
  status_ = status;
  reason_ = reason;
  online_ = status == "online";
  PublishLocked("status/reason", reason, true);
  PublishLocked("status", status, true);
}

// Prepares a session without opening it. The silence limit is five polling periods but at least 2
// s: a period of 100 ms gives 2000 ms, one of 1000 ms gives 5000 ms.
std::shared_ptr<ReconnectingSession> ModuleBridge::NewSession() {
  brivex_reconnect::Options options;
  options.address = config_.address_bytes;
  options.address_text = config_.address;
  options.open_timeout_ms = 2000;
  options.describe_failure = [] { return LibraryError(); };
  // A module that keeps its connection but stops answering is offline too.
  options.silence_ms = std::max(2000, 5 * config_.period_ms);
  options.max_delay = std::chrono::seconds(30);
  auto session = std::make_shared<ReconnectingSession>(options);
  // Copied so that the polling function holds no pointer to this bridge, which the session does
  // not keep alive.
  const uint16_t analog = config_.analog_inputs;
  session->SetPolling(
      [analog](ComID id) {
        // A request that cannot be marked ends the cycle with false, and analog values are asked
        // for only where the configuration enables them.
        if (!_Brivex_Read_INPUTS(true, id) || !_Brivex_Read_WARNINGS(true, id)) return false;
        for (int k = 0; k < 16; ++k)
          if (((analog >> k) & 1) && !_Brivex_Read_INPUTVOLTAGEVALUE(k, true, id)) return false;
        return true;
      },
      config_.period_ms);
  return session;
}

// The caller holds exchange_mutex_. Retries until the request is accepted and answered, with one
// deadline over all attempts, so waiting for a poll uses up the same 4 s as the answer does.
bool ModuleBridge::Exchange(ReconnectingSession& session, const std::function<bool(ComID)>& mark,
                            const std::function<bool(const RegisterImage&)>& is_answer,
                            RegisterImage* answer, std::string* error) {
  // The library sends nothing while a request is unanswered: a poll in flight to a slow
  // module refuses our send. It goes as soon as that answer is in, ahead of the next poll.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kExchangeTimeoutMs);
  for (;;) {
    // Each attempt gets only what remains: if 1200 ms have gone, the next may take 2800 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *error = "no reply within " + std::to_string(kExchangeTimeoutMs) + " ms";
      std::lock_guard lock(mutex_);
      ++stats_.timeouts;
      return false;
    }
    // Taken anew for each attempt, so the round trip leaves out the time spent on refused ones.
    const Clock::time_point sent = Clock::now();
    if (session.Exchange(mark, is_answer, static_cast<int>(left), answer, error)) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      std::lock_guard lock(mutex_);
      stats_.last_rtt_ms = ms;
      return true;
    }
    // The busy case is recognised by the library's error text, so a different wording there would
    // turn a short wait into a failure. Any other error, or a stop, ends the exchange at once.
    if (error->find("before receive data of the last call") == std::string::npos || Stopping())
      return false;
    // Without the pause the loop would spin for as long as the poll is in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// On failure *outputs is left untouched, so callers must look at the result before using it.
bool ModuleBridge::ReadOutputs(ReconnectingSession& session, uint16_t* outputs,
                               std::string* error) {
  RegisterImage answer{};
  if (!Exchange(
          session, [](ComID id) { return _Brivex_Read_OUTPUTS(id); },
          [](const RegisterImage& image) { return image.OUTPUTSReceived; }, &answer, error))
    return false;
  *outputs = Bits(answer.OUTPUTS);
  return true;
}

// All four items are requested in one exchange and accepted only when all have arrived, so an
// identity is filled in completely or not at all.
bool ModuleBridge::ReadIdentity(ReconnectingSession& session, ModuleIdentity* identity,
                                std::string* error) {
  RegisterImage answer{};
  if (!Exchange(
          session,
          [](ComID id) {
            return _Brivex_Read_ETHERNETMAC(id) && _Brivex_Read_TYPE(id) &&
                   _Brivex_Read_VERSION(id) && _Brivex_Read_MODULENAME(id);
          },
          [](const RegisterImage& image) {
            return image.ETHERNETMACReceived && image.TYPEReceived && image.VERSIONReceived &&
                   image.MODULENAMEReceived;
          },
          &answer, error))
    return false;
  // Six pairs of digits, five colons and the terminator make 18. The mask keeps a byte at two
  // digits even if its type is signed, where 0xAB would otherwise print as FFFFFFAB.
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", answer.ETHERNETMAC[0] & 0xFF,
                answer.ETHERNETMAC[1] & 0xFF, answer.ETHERNETMAC[2] & 0xFF,
                answer.ETHERNETMAC[3] & 0xFF, answer.ETHERNETMAC[4] & 0xFF,
                answer.ETHERNETMAC[5] & 0xFF);
  identity->known = true;
  identity->mac = mac;
  identity->type = answer.Model == 2 ? "Brivex 2" : "Brivex";
  identity->firmware =
      std::to_string(answer.VersionMajor) + "." + std::to_string(answer.VersionMinor);
  const auto* name = reinterpret_cast<const char*>(answer.MODULENAME);
  // The name may fill its field without a terminating zero; strnlen stops at the end of the field.
  identity->module_name.assign(name, strnlen(name, sizeof answer.MODULENAME));
  return true;
}

// Each turn either tries to open a session or handles one event of the open one. need_outputs
// marks the stretch between a connection and the first successful read of the outputs, during
// which the module is not yet reported online.
void ModuleBridge::Poll() {
  brivex_reconnect::Backoff open_backoff(std::chrono::seconds(1), std::chrono::seconds(30),
                                         std::random_device{}());
  std::shared_ptr<ReconnectingSession> session;
  auto interrupted = [this] { return Stopping(); };
  bool need_outputs = false;
  std::string last_open_error, last_read_error;
  while (!Stopping()) {
    if (!session) {
      session = NewSession();
      std::string error;
      if (session->Open(&error)) {
        std::lock_guard lock(mutex_);
        // Shared only once the open has succeeded. Execute still refuses commands until the status
        // is online.
        session_ = session;
        open_backoff.Reset();
        continue;
      }
      session.reset();
      {
        std::lock_guard lock(mutex_);
        ++stats_.errors;
        // A module that was online and cannot be reopened stays offline: its session
        // ended only because it took no polling, a loss like any other.
        SetStatus(ever_online_ ? "offline" : "error", error);
      }
      // The same cause is logged once, however many attempts fail with it. A connection clears the
      // text, so a later failure is logged again.
      if (error != last_open_error) Log("module " + config_.name + ": cannot open: " + error);
      last_open_error = error;
      std::unique_lock lock(mutex_);
      // Command signals this condition too, but the predicate lets only a stop cut the backoff
      // short.
      changed_.wait_for(lock, open_backoff.Next(), [&] { return stopping_; });
      continue;
    }
    brivex_reconnect::Reply reply;
    Transition transition;
    // The limit of 100 ms gives FlushState its turn even when no reply arrives, so a pending
    // snapshot is not held up by a slow module.
    const ReconnectingSession::Wait outcome = session->Next(100, interrupted, &reply, &transition);
    const Clock::time_point now = Clock::now();
    switch (outcome) {
      case ReconnectingSession::Wait::Transition:
        if (transition.kind == Transition::Kind::Lost) {
          Log("module " + config_.name + ": lost: " + transition.reason);
          std::lock_guard lock(mutex_);
          ++stats_.errors;
          SetStatus("offline", transition.reason);
          need_outputs = false;
        } else {
          Log("module " + config_.name +
              (transition.kind == Transition::Kind::Back
                   ? ": back after " + std::to_string(transition.gap_seconds) + " s, " +
                         std::to_string(transition.tries) + " tries"
                   : ": connected to " + config_.address));
          last_open_error.clear();
          // Needed after a first connection and after a return alike: the outputs may have changed
          // while the link was down.
          need_outputs = true;
          if (transition.kind == Transition::Kind::Back) {
            std::lock_guard lock(mutex_);
            ++stats_.reconnects;
          }
        }
        break;
      case ReconnectingSession::Wait::Reply:
        if (need_outputs) {
          // Online once the outputs are known too; until then replies are only dropped.
          uint16_t outputs = 0;
          std::string error;
          bool read = false;
          {
            // Keeps this read from falling between the steps of a command. It is released before
            // mutex_ is taken below.
            std::lock_guard exchange(exchange_mutex_);
            read = ReadOutputs(*session, &outputs, &error);
          }
          if (!read) {
            // Tried again with the next reply; logged once per cause, not once per poll.
            if (error != last_read_error)
              Log("module " + config_.name + ": reading the outputs failed: " + error);
            last_read_error = error;
            break;
          }
          last_read_error.clear();
          need_outputs = false;
          // Once per connection: a different module may answer at the same address now.
          ModuleIdentity identity;
          bool identified = false;
          {
            std::lock_guard exchange(exchange_mutex_);
            identified = ReadIdentity(*session, &identity, &error);
          }
          // Not a reason to stay offline: the module goes online with the identity held before.
          if (!identified)
            Log("module " + config_.name + ": reading its identity failed: " + error);
          bool identity_changed = false;
          {
            std::lock_guard lock(mutex_);
            identity_changed = identified && identity != identity_;
            if (identified) identity_ = identity;
          }
          // Called with no lock held, so the callback may ask for Identity() or Stats() without a
          // deadlock.
          if (identity_changed && on_identity_) on_identity_();
          // Held to the end of this block, so outputs, flags and status change together for other
          // threads. It has to be released before HandleReply, which locks the same mutex.
          std::lock_guard lock(mutex_);
          outputs_ = outputs;
          // Forgetting the earlier values makes the next readings count as new, so the enabled
          // topics are all refreshed after a connection.
          inputs_known_ = false;
          for (Analog& analog : analog_) analog.published = false;
          ever_online_ = true;
          state_dirty_ = true;
          state_at_ = Clock::time_point{};  // the snapshot goes out with this first reply
          if (config_.digital_outputs)
            for (int n = 0; n < 16; ++n)
              PublishLocked("do/" + std::to_string(n), OnOff(outputs_, n), true);
          // Comes after the outputs, so their topics are current when the module is announced. It
          // also sets online_, without which HandleReply would drop this very reply.
          SetStatus("online", "");
        }
        HandleReply(reply.image, now);
        break;
      case ReconnectingSession::Wait::Timeout:
        break;
      case ReconnectingSession::Wait::Interrupted:
        break;
      case ReconnectingSession::Wait::Ended: {
        // Not reconnecting any more (cannot happen while reconnect is on): start afresh.
        std::lock_guard lock(mutex_);
        // Both references go, so the next turn opens a new session. A command still running holds
        // its own reference and keeps the old one alive until it is done.
        session_.reset();
        session.reset();
        SetStatus("offline", "connection ended");
        break;
      }
    }
    FlushState(now, false);
  }
}

// Takes mutex_ itself. Replies that arrive while the module is not online are neither counted nor
// published.
void ModuleBridge::HandleReply(const RegisterImage& image, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!online_) return;
  ++stats_.cycles;
  stats_.last_seen = std::chrono::system_clock::now();
  if (image.INPUTSReceived) {
    const uint16_t inputs = Bits(image.INPUTS);
    // One bit per input to publish. With nothing known all 16 are sent; later XOR leaves the
    // differences, so going from 0101 to 0100 publishes input 0 alone.
    const uint16_t changed = inputs_known_ ? static_cast<uint16_t>(inputs ^ inputs_) : 0xFFFF;
    if (changed != 0) state_dirty_ = true;
    if (config_.digital_inputs)
      for (int n = 0; n < 16; ++n)
        if ((changed >> n) & 1) PublishLocked("di/" + std::to_string(n), OnOff(inputs, n), true);
    inputs_ = inputs;
    inputs_known_ = true;
  }
  // Warnings have no topic of their own here; a change only marks the snapshot for sending.
  if (image.WARNINGSReceived && std::memcmp(warnings_.data(), image.WARNINGS, 32) != 0) {
    std::memcpy(warnings_.data(), image.WARNINGS, 32);
    state_dirty_ = true;
  }
  for (int k = 0; k < 16; ++k) {
    if (!((config_.analog_inputs >> k) & 1) || !image.INPUTVOLTAGEVALUEReceived[k]) continue;
    Analog& analog = analog_[k];
    const AnalogRule& rule = config_.analog[k];
    const double volts = image.INPUTVOLTAGEVALUE[k];
    analog.latest = volts;
    bool publish = !analog.published;
    if (!publish) {
      const auto since = now - analog.at;
      // A percentage refers to the last published value: 2 percent of 5 V is a band of 0.1 V.
      const double band =
          rule.percent ? std::fabs(analog.value) * rule.deadband / 100.0 : rule.deadband;
      // Compared with the last published value, not the latest reading, so slow drift adds up.
      // With a band of 0.1 V after 5.00, readings of 5.04 and 5.08 stay back and 5.12 goes out
      // once the min interval has passed.
      publish = since >= std::chrono::milliseconds(rule.max_interval_ms) ||
                (since >= std::chrono::milliseconds(rule.min_interval_ms) &&
                 std::fabs(volts - analog.value) > band);
    }
    if (!publish) continue;
    // Must come before the value is overwritten. A repeat sent only because the max interval ran
    // out leaves the snapshot unmarked: 5.0001 and 5.0002 are both 5.000.
    if (!analog.published || Volts(volts) != Volts(analog.value)) state_dirty_ = true;
    analog.published = true;
    analog.value = volts;
    analog.at = now;
    PublishLocked("ai/" + std::to_string(k), Volts(volts), true);
  }
}

// Reads the shared state without locking, so the caller holds mutex_.
std::string ModuleBridge::StateJson() const {
  nlohmann::json state;
  state["time"] = UtcNow();
  state["status"] = status_;
  nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array();
  for (int n = 0; n < 16; ++n) {
    inputs.push_back(((inputs_ >> n) & 1) != 0);
    outputs.push_back(((outputs_ >> n) & 1) != 0);
  }
  // Left out until a reply has carried the inputs, so that unknown ones are not shown as off.
  if (inputs_known_) state["inputs"] = inputs;
  state["outputs"] = outputs;
  nlohmann::json analog = nlohmann::json::object();
  // Going through the text rounds the number as on the ai topic: 4.98765 appears as 4.988.
  for (int k = 0; k < 16; ++k)
    if (analog_[k].published) analog[std::to_string(k)] = std::stod(Volts(analog_[k].value));
  state["analog"] = analog;
  // Lists the positions of the set flags: with 3 and 17 set it is [3,17], with none an empty list.
  nlohmann::json warnings = nlohmann::json::array();
  for (int k = 0; k < 32; ++k)
    if (warnings_[k] != 0) warnings.push_back(k);
  state["warnings"] = warnings;
  nlohmann::json names = nlohmann::json::object();
  // Unnamed channels are skipped, and a kind without any name gets no key.
  auto add = [&](const char* kind, const std::array<std::string, 16>& list) {
    nlohmann::json named = nlohmann::json::object();
    for (int n = 0; n < 16; ++n)
      if (!list[n].empty()) named[std::to_string(n)] = list[n];
    if (!named.empty()) names[kind] = named;
  };
  add("di", config_.di_names);
  add("do", config_.do_names);
  add("ai", config_.ai_names);
  if (!names.empty()) state["names"] = names;
  return state.dump();
}

// A change 200 ms after the last snapshot waits until 500 ms have passed; without changes one goes
// out after state_max_. The flag is cleared under the lock that covers building the text, so no
// change slips in between.
void ModuleBridge::FlushState(Clock::time_point now, bool force) {
  std::lock_guard lock(mutex_);
  if (!online_) return;
  const auto since = now - state_at_;
  if (!(force || since >= state_max_ || (state_dirty_ && since >= kStateMinInterval))) return;
  state_dirty_ = false;
  state_at_ = now;
  PublishLocked("state", StateJson(), true);
}

// Only checks and queues, so the caller does not wait for the module. Parsing needs no shared
// state and runs before the lock; a bad command, a module that is not online and a full queue all
// end in the same log line and result.
void ModuleBridge::Command(const std::string& subtopic, const std::string& payload) {
  std::string error;
  nlohmann::json id;
  std::optional<OutputCommand> command =
      ParseCommand(subtopic, payload, config_.commandable_outputs, &error, &id);
  std::lock_guard lock(mutex_);
  if (command && !online_)
    error = "module " + status_ + (reason_.empty() ? "" : ": " + reason_);
  else if (command && queue_.size() >= kMaxQueued)
    error = "too many commands waiting";
  if (!error.empty()) {
    Log("module " + config_.name + ": command on " + subtopic + " refused: " + error);
    Result(id, false, error);
    return;
  }
  queue_.push_back(std::move(*command));
  // Both threads wait on this condition. Waking just one could pick the poller in its backoff and
  // leave the command lying.
  changed_.notify_all();
}

// The caller holds mutex_. The id is passed back so that the sender can match the answer to the
// request.
void ModuleBridge::Result(const nlohmann::json& id, bool ok, const std::string& error) {
  nlohmann::json result;
  result["id"] = id;
  result["ok"] = ok;
  if (!ok) result["error"] = error;
  PublishLocked("result", result.dump(), false);
}

void ModuleBridge::Work() {
  for (;;) {
    OutputCommand command;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping comes before the queue, so commands still waiting are not carried out during
      // shutdown.
      if (stopping_) return;
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string error;
    // Runs without mutex_, so polling and new commands go on while the module answers.
    const bool ok = Execute(command, &error);
    std::lock_guard lock(mutex_);
    if (!ok) {
      Log("module " + config_.name + ": command failed: " + error);
      ++stats_.errors;
    }
    Result(command.id, ok, error);
  }
}

// Holds exchange_mutex_ from the first read to the read-back, so the reads Poll makes after a
// connection cannot fall in between.
bool ModuleBridge::Execute(const OutputCommand& command, std::string* error) {
  std::lock_guard exchange(exchange_mutex_);
  std::shared_ptr<ReconnectingSession> session;
  {
    std::lock_guard lock(mutex_);
    // A module that went away while the command waited: fail now, never replay it later.
    if (!online_ || !session_) {
      *error = "module " + status_ + (reason_.empty() ? "" : ": " + reason_);
      return false;
    }
    // The copy keeps the session alive after the lock is released, even if Poll drops its own.
    session = session_;
  }
  // Read first: another host may have changed the outputs since our last read-back.
  uint16_t current = 0;
  if (!ReadOutputs(*session, &current, error)) return false;
  // The write carries all 16 outputs, so those outside the mask keep their present state: current
  // 0101, mask 0011 and value 0010 give 0110.
  const uint16_t wanted =
      static_cast<uint16_t>((current & ~command.mask) | (command.value & command.mask));
  std::array<uint8_t, 16> bytes{};
  for (int n = 0; n < 16; ++n) bytes[n] = (wanted >> n) & 1;
  RegisterImage answer{};
  if (!Exchange(
          *session, [&bytes](ComID id) { return _Brivex_Write_OUTPUTS(bytes.data(), id); },
          [](const RegisterImage& image) { return image.OUTPUTSWritten; }, &answer, error))
    return false;
  // What is published and judged is the state read back, not the one asked for.
  uint16_t confirmed = 0;
  if (!ReadOutputs(*session, &confirmed, error)) return false;
  {
    std::lock_guard lock(mutex_);
    const uint16_t changed = static_cast<uint16_t>(confirmed ^ outputs_);
    if (changed != 0) state_dirty_ = true;
    outputs_ = confirmed;
    // Commanded outputs are published even if unchanged, which confirms them to the sender; others
    // only if they differ from what was known.
    if (config_.digital_outputs)
      for (int n = 0; n < 16; ++n)
        if (((changed | command.mask) >> n) & 1)
          PublishLocked("do/" + std::to_string(n), OnOff(confirmed, n), true);
  }
  // Outputs outside the mask are not judged, since another host may have switched them: wanted
  // 0110, confirmed 1110 and mask 0011 leave 0, a success. The topics already show the real state
  // when this fails.
  const uint16_t wrong = static_cast<uint16_t>((confirmed ^ wanted) & command.mask);
  if (wrong != 0) {
    *error = "read back differs from the request (outputs now " + std::to_string(confirmed) + ")";
    return false;
  }
  return true;
}

}  // namespace brivex_gateway
