#include "cell.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "bridge_runtime.h"
#include "log.h"
#include "open_failure.h"

namespace brivex_gateway {

namespace {

// What the library waits for one exchange: for its turn on the link (a slow module's
// polling cycle may be under way) and then for the answer, each up to this long.
constexpr std::chrono::milliseconds kLibraryWait{3000};
// One on-demand exchange (the outputs' read, a command's read, write or read-back) is given
// both of the library's waits and a margin: by then the library has ended it one way or the
// other, and a step given up sooner would leave an answer still to come for the next one.
constexpr int kStepTimeoutMs = 7000;
// Changes of the outputs by another writer are logged at most this often per module (a
// writer that toggles an output every cycle must not fill the journal); the lines left
// out are counted in the next one.
constexpr std::chrono::seconds kForeignLogInterval{10};
constexpr size_t kMaxQueued = 8;
// Com_Event 1 after the open returned.
constexpr int kConnectTimeoutMs = 2000;
// A connected module without a reply for five periods, and at least this long, is offline.
// The library waits 3 s for an answer and delivers one that comes within it: a module that
// slow still answers, and a shorter bound called it lost and back at every reply (two log
// lines each time) and kept it offline while it answered.
constexpr int kMinSilenceMs = 4000;
// The snapshot follows changes, but at most this often: a chattering input must not turn
// into a flood of snapshots.
constexpr std::chrono::milliseconds kStateMinInterval{500};
// A link that stayed up this long starts the next loss's backoff from the first delay.
constexpr std::chrono::seconds kHealthyAfter{60};

std::string LibraryError() {
  char text[512];
  int32_t length = sizeof text;
  _Brivex_GetLastError(text, &length);
  std::string error(text, static_cast<size_t>(std::clamp<int32_t>(length, 0, sizeof text)));
  const size_t tab = error.find('\t');  // drop the "(function)" tail
  return tab == std::string::npos ? error : error.substr(0, tab);
}

uint16_t Bits(const uint8_t* bytes) {
  uint16_t bits = 0;
  for (int n = 0; n < 16; ++n)
    if (bytes[n] != 0) bits = static_cast<uint16_t>(bits | (1u << n));
  return bits;
}

std::string Hex(uint16_t bits) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", bits);
  return text;
}

std::string MacText(const int32_t* mac) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0] & 0xFF, mac[1] & 0xFF,
                mac[2] & 0xFF, mac[3] & 0xFF, mac[4] & 0xFF, mac[5] & 0xFF);
  return text;
}

std::string TypeText(int32_t type, int32_t model) {
  if (type == 8 && model == 0) return "Brivex";
  if (type == 8 && model == 2) return "Brivex 2";
  return "type " + std::to_string(type) + "/" + std::to_string(model);
}

// MODULENAME comes padded with zeros (or spaces), without a terminating zero.
std::string NameText(const uint8_t* bytes) {
  std::string name(reinterpret_cast<const char*>(bytes), 16);
  name.resize(std::strlen(name.c_str()));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

Cell::Cell(std::shared_ptr<const ModuleConfig> config, EventSink* sink)
    : config_(std::move(config)),
      sink_(sink),
      // A module that keeps its connection but stops answering is offline too.
      silence_(std::chrono::milliseconds(std::max(kMinSilenceMs, 5 * config_->period_ms))),
      backoff_(std::chrono::seconds(1), std::chrono::seconds(30), std::random_device{}()) {
  int max_ms = 60000;
  for (int k = 0; k < 16; ++k)
    if ((config_->analog_inputs >> k) & 1)
      max_ms = std::min(max_ms, config_->analog[k].max_interval_ms);
  state_max_ = std::chrono::milliseconds(max_ms);
}

Cell::~Cell() {
  {
    std::lock_guard lock(mutex_);
    if (joined_) return;  // stopped by its owner
  }
  BeginStop(kStopGatewayStopped);
  Join();
}

void Cell::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // Reported even though it is the status the cell starts with: whatever a front showed
    // before (an earlier run, this module's entry before a reload) must not go on saying
    // "online" for a module not connected yet.
    SetStatus(CellStatus::Offline, "not connected yet");
    state_ = Link::Opening;
  }
  BridgeRuntime& runtime = BridgeRuntime::Shared();
  runtime.Join(this, [this](Clock::time_point now) { Sweep(now); });
  runtime.Post(this, [this] { Open(); });
}

void Cell::BeginStop(const std::string& reason) {
  bool close = false;
  {
    std::lock_guard lock(mutex_);
    // Answered while publishing is still on; the answer to a step under way is ignored
    // from here on, so none of them gets a second result.
    if (!stopping_) {
      EmitValuesLocked();
      if (command_) {
        Result(command_->origin, command_->ticket, false, reason);
        command_.reset();
      }
      for (const Command& waiting : queue_) Result(waiting.origin, waiting.ticket, false, reason);
      queue_.clear();
      stop_reason_ = reason;
    }
    stopping_ = true;
    close = started_ && handle_ != nullptr;
  }
  // The pool closes while the gateway says goodbye to the broker: a close waits for the
  // event thread, and a thousand of them one after the other in Join take long.
  if (close)
    BridgeRuntime::Shared().Post(this, [this] {
      ComID handle = nullptr;
      {
        std::lock_guard lock(mutex_);
        std::swap(handle, handle_);
      }
      if (handle != nullptr) _Brivex_CloseConnection(&handle);
    });
}

void Cell::Join() {
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) stop_reason_ = kStopGatewayStopped;
    stopping_ = true;
    joined_ = true;
    started = started_;
  }
  if (!started) return;
  // After this no open or sweep of ours runs, so the handle changes only here.
  BridgeRuntime::Shared().Leave(this);
  ComID handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
    handle_ = nullptr;
    state_ = Link::Idle;
  }
  // Not under mutex_: the close waits for a callback in progress, which takes it.
  if (handle != nullptr) _Brivex_CloseConnection(&handle);
}

CellValues Cell::ValuesLocked() const {
  CellValues values;
  values.inputs_known = inputs_known_;
  values.inputs = inputs_;
  values.outputs_known = ever_online_;  // read at the first connection
  values.outputs = outputs_;
  for (size_t k = 0; k < 16; ++k)
    if (analog_[k].published) {
      values.analog_known = static_cast<uint16_t>(values.analog_known | (1u << k));
      values.analog[k] = analog_[k].value;
    }
  values.warnings = warnings_;
  return values;
}

CellSnapshot Cell::Snapshot() const {
  std::lock_guard lock(mutex_);
  CellSnapshot snapshot;
  snapshot.config = config_;
  snapshot.status = status_;
  snapshot.reason = reason_;
  snapshot.started = status_reported_;
  snapshot.values = ValuesLocked();
  snapshot.identity = identity_;
  snapshot.stats = stats_;
  snapshot.stats.status = StatusWord(status_);
  snapshot.stats.commands_waiting = queue_.size();
  return snapshot;
}

ModuleStats Cell::Stats() const {
  std::lock_guard lock(mutex_);
  ModuleStats stats = stats_;
  stats.status = StatusWord(status_);
  stats.commands_waiting = queue_.size();
  return stats;
}

ModuleIdentity Cell::Identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

void Cell::EmitValuesLocked() {
  const ValueChanges& c = pending_;
  if (stopping_ || !(c.inputs || c.outputs || c.analog || c.warnings || c.picture)) return;
  CellEvent event;
  event.kind = CellEvent::Kind::Values;
  event.config = config_;
  event.status = status_;
  event.values = ValuesLocked();
  event.changes = pending_;
  pending_ = ValueChanges{};
  sink_->Emit(std::move(event));
}

void Cell::SetStatus(CellStatus status, const std::string& reason) {
  if (status_reported_ && status == status_ && reason == reason_) return;
  // The values first: a front that sees the module come online finds them there.
  EmitValuesLocked();
  const bool was_online = online_;
  status_ = status;
  reason_ = reason;
  status_reported_ = true;
  online_ = status == CellStatus::Online;
  if (!online_) values_live_ = false;
  if (stopping_) return;
  CellEvent event;
  event.kind = CellEvent::Kind::Status;
  event.config = config_;
  event.status = status;
  event.reason = reason;
  event.was_online = was_online;
  event.values = ValuesLocked();
  sink_->Emit(std::move(event));
}

std::string Cell::NotOnlineLocked() const {
  return std::string("module ") + StatusWord(status_) + (reason_.empty() ? "" : ": " + reason_);
}

// --- The connection ---

void Cell::Open() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || state_ != Link::Opening) return;
    handle_ = nullptr;
    if (lost_) ++tries_;
  }
  // Blocks for the opening test (up to 2 s for an address where nothing answers); the
  // callbacks may run before it returns.
  ComID id = nullptr;
  std::array<int32_t, 4> address = config_->address_bytes;
  const bool opened =
      _Brivex_OpenConnection_MAINPORT(address.data(), &OnData, this, &OnEvent, this, &id);
  const std::string error =
      opened ? std::string() : brivex_host::LastFailedOpen(config_->address).words;
  ComID to_close = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      to_close = id;
    } else if (!opened) {
      to_close = id;
      OpenFailedLocked(error, Clock::now());
    } else if (state_ == Link::Opening) {
      handle_ = id;
      state_ = Link::Connecting;
      connect_deadline_ = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    }
    // Otherwise the callbacks have moved on already: connected, or failed and retrying.
  }
  if (to_close != nullptr) _Brivex_CloseConnection(&to_close);
}

void Cell::OnEvent(void* user, int32_t state, ComID id) {
  auto* self = static_cast<Cell*>(user);
  ComID to_close = nullptr;
  {
    std::lock_guard lock(self->mutex_);
    // Only the live handle counts; before the open returned, the one being opened.
    const bool ours = self->handle_ != nullptr
                          ? id == self->handle_
                          : self->state_ == Link::Opening || self->state_ == Link::Connecting;
    if (self->stopping_ || !ours) return;
    self->handle_ = id;
    const Clock::time_point now = Clock::now();
    if (state == 1) {
      if (self->state_ == Link::Up) return;
      std::string error;
      if (!self->ConnectedLocked(id, &error)) {
        self->OpenFailedLocked(error, now);
        to_close = id;
      }
    } else if (self->state_ == Link::Up) {
      self->LostLocked(state == 2 ? "socket error" : "connection closed", false, now);
      to_close = id;
    } else {
      self->OpenFailedLocked(
          brivex_host::DescribeFailedConnection(self->config_->address, 8010, state, {}).words,
          now);
      to_close = id;
    }
  }
  // Closing a connection from inside its own callback is allowed, and nothing of it runs
  // afterwards; never under mutex_.
  if (to_close != nullptr) _Brivex_CloseConnection(&to_close);
}

bool Cell::ConnectedLocked(ComID id, std::string* error) {
  const Clock::time_point now = Clock::now();
  state_ = Link::Up;
  up_since_ = last_reply_ = now;
  silent_ = false;
  identity_read_ = false;
  outputs_known_ = false;
  last_answer_ = Clock::time_point{};
  poll_sent_.reset();
  // Every call here is allowed inside a callback and none waits for the module.
  poll_start_ = now;
  bool polling = _Brivex_RepetitiveAskSetTime(config_->period_ms, id) &&
                 _Brivex_Read_INPUTS(true, id) && _Brivex_Read_WARNINGS(true, id);
  for (int k = 0; polling && k < 16; ++k)
    if ((config_->analog_inputs >> k) & 1) polling = _Brivex_Read_INPUTVOLTAGEVALUE(k, true, id);
  if (!polling || !_Brivex_RepetitiveAskStart(id)) {
    *error = "polling could not be started: " + LibraryError();
    return false;
  }
  if (lost_) {
    Log("module " + config_->name + ": back after " + std::to_string(Ms(now - lost_at_) / 1000) +
        " s, " + std::to_string(tries_) + " tries");
    ++stats_.reconnects;
    lost_ = false;
  } else {
    Log("module " + config_->name + ": connected to " + config_->address);
  }
  last_open_error_.clear();
  // The outputs and the identity are asked for with the first polling reply, from its
  // callback: the exchange has ended by then and the request leaves at once. Asked for
  // here, with the first cycle just started, it had to wait for its turn, and now and then
  // it got none before the library's 3 s wait ran out.
  need_initial_ = true;
  return true;
}

void Cell::OpenFailedLocked(const std::string& error, Clock::time_point now) {
  state_ = Link::Idle;
  handle_ = nullptr;
  ++stats_.errors;
  if (!lost_) {
    // A module never reached is more often a wrong address than a rebooting one. Once it
    // was online, its loss says why it is offline; the failed reopens do not.
    SetStatus(ever_online_ ? CellStatus::Offline : CellStatus::Error, error);
    if (error != last_open_error_) Log("module " + config_->name + ": cannot open: " + error);
    last_open_error_ = error;
  }
  open_at_ = now + backoff_.Next();
}

void Cell::LostLocked(const std::string& reason, bool keep_link, Clock::time_point now) {
  if (!lost_) {
    lost_ = true;
    lost_at_ = now;
    tries_ = 0;
    ++stats_.errors;
    Log("module " + config_->name + ": lost: " + reason);
    SetStatus(CellStatus::Offline, reason);
    need_initial_ = false;
    if (step_ == Step::Initial || step_ == Step::Outputs) step_ = Step::None;
    // A request that was under way may or may not have been carried out: only the sender
    // of the command can judge whether repeating it is safe.
    if (command_)
      FinishCommandLocked(false, "connection to " + config_->address +
                                     " lost while the request was pending; it was not sent "
                                     "again");
    StartNextCommandLocked(now);  // fails whatever waits: not online
  }
  if (keep_link) return;
  if (now - up_since_ >= kHealthyAfter) backoff_.Reset();
  state_ = Link::Idle;
  handle_ = nullptr;
  silent_ = false;
  step_ = Step::None;
  open_at_ = now + backoff_.Next();
}

void Cell::Sweep(Clock::time_point now) {
  ComID to_close = nullptr;
  bool open = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    switch (state_) {
      case Link::Idle:
        if (now >= open_at_) {
          state_ = Link::Opening;
          open = true;
        }
        break;
      case Link::Opening:
        break;
      case Link::Connecting:
        if (now >= connect_deadline_) {
          to_close = handle_;
          OpenFailedLocked("no TCP connection to " + config_->address + ":8010 within " +
                               std::to_string(kConnectTimeoutMs) + " ms",
                           now);
        }
        break;
      case Link::Up:
        if (!silent_ && now - last_reply_ >= silence_) {
          // The link stays: the library reports a dead one by itself, and replies that
          // come again on it bring the module back.
          silent_ = true;
          ++stats_.timeouts;
          LostLocked("no reply for " + std::to_string(static_cast<int>(Ms(silence_))) + " ms", true,
                     now);
        }
        break;
    }
    if (step_ != Step::None && now >= step_deadline_)
      FailStepLocked("no reply within " + std::to_string(kStepTimeoutMs) + " ms");
    FlushState(now, false);
    EmitValuesLocked();
  }
  if (to_close != nullptr) _Brivex_CloseConnection(&to_close);
  if (open) BridgeRuntime::Shared().Post(this, [this] { Open(); });
}

// --- Replies ---

void Cell::OnData(void* user, const RegisterImage* registers, ComID id) {
  auto* self = static_cast<Cell*>(user);
  {
    std::lock_guard lock(self->mutex_);
    if (self->stopping_ || id != self->handle_ || self->state_ != Link::Up) return;
    const Clock::time_point now = Clock::now();
    const RegisterImage& image = *registers;
    // The on-demand answers carry only OUTPUTS (read or written) and the identity, the
    // polling replies never: the marks tell them apart.
    bool step_answer = false;
    switch (self->step_) {
      case Step::None:
        break;
      case Step::Initial:
      case Step::Outputs:
      case Step::ReadBefore:
      case Step::ReadBack:
        step_answer = image.OUTPUTSReceived;
        break;
      case Step::Write:
        step_answer = image.OUTPUTSWritten;
        break;
    }
    if (step_answer) {
      // An answer all the same: a slow module whose polls wait behind a command's steps
      // is not silent.
      self->last_reply_ = now;
      self->RoundTripLocked(self->step_asked_, now, false);
      self->HandleStepLocked(image, now, id);
    } else if (image.INPUTSReceived || image.WARNINGSReceived) {
      self->HandlePolledLocked(image, now, id);
    } else if (image.OUTPUTSReceived || image.OUTPUTSWritten) {
      // The answer of a step given up at its deadline: too late for the step, but the
      // module answers.
      self->last_reply_ = self->last_answer_ = now;
    }
    // A damaged answer carries no mark at all: its step ends at its deadline.
    self->EmitValuesLocked();
    if (std::exchange(self->identity_changed_, false)) {
      CellEvent event;
      event.kind = CellEvent::Kind::Identity;
      event.config = self->config_;
      event.identity = self->identity_;
      self->sink_->Emit(std::move(event));
    }
  }
}

void Cell::HandlePolledLocked(const RegisterImage& image, Clock::time_point now, ComID id) {
  ++stats_.cycles;
  // The library does not say when a cycle's request left. Polling runs on an absolute
  // schedule from its start (a cycle at once, then one per period); a tick that falls while
  // a cycle or an on-demand exchange is under way waits for it, and the ticks that fall
  // meanwhile merge with it. So this cycle was due at the first tick after the previous
  // cycle left.
  Clock::time_point due = poll_start_;
  if (poll_sent_) {
    const Clock::duration period = std::chrono::milliseconds(config_->period_ms);
    due += period * ((*poll_sent_ - poll_start_) / period + 1);
  }
  RoundTripLocked(due, now, true);
  stats_.last_seen = std::chrono::system_clock::now();
  last_reply_ = now;
  if (silent_) {
    silent_ = false;
    Log("module " + config_->name + ": back after " + std::to_string(Ms(now - lost_at_) / 1000) +
        " s, 0 tries");
    ++stats_.reconnects;
    lost_ = false;
    need_initial_ = true;
  }
  if (need_initial_ && step_ == Step::None) StartInitialLocked(id, now);
  HandleReply(image, now);
  FlushState(now, false);
  // The library cannot poll the outputs: they are read right after each polling reply, so
  // that a change by another writer shows within a period or two. Not while a command is
  // due: it reads them itself, first.
  if (values_live_ && step_ == Step::None && !command_ && queue_.empty()) {
    std::string error;
    if (!SendStepLocked(Step::Outputs, id, now, &error)) ReadFailedLocked(error);
  }
}

void Cell::RoundTripLocked(Clock::time_point asked, Clock::time_point now, bool polled) {
  // The library carries one exchange at a time: this one left when it was asked for, or
  // when the one before it ended if that was later; and none is answered later than the
  // library waits (which bounds the error after an exchange that got no answer).
  const Clock::time_point sent = std::max({asked, last_answer_, now - kLibraryWait});
  last_answer_ = now;
  const double rtt = Ms(now - sent);
  stats_.last_rtt_ms = rtt;
  if (!polled) return;
  stats_.rtt_sum_ms += rtt;
  poll_sent_ = sent;
}

// --- On-demand exchanges: the outputs and identity after each connection, and commands ---

bool Cell::SendStepLocked(Step step, ComID id, Clock::time_point now, std::string* error) {
  bool marked = false;
  switch (step) {
    case Step::None:
      return false;
    case Step::Initial:
      // The inputs too, so that they go out together with "online" and a subscriber that
      // saw the module come online finds its values already there.
      marked = _Brivex_Read_OUTPUTS(id) && _Brivex_Read_INPUTS(false, id) &&
               _Brivex_Read_WARNINGS(false, id) &&
               (identity_read_ || (_Brivex_Read_TYPE(id) && _Brivex_Read_VERSION(id) &&
                                   _Brivex_Read_ETHERNETMAC(id) && _Brivex_Read_MODULENAME(id)));
      for (int k = 0; k < 16 && marked; ++k)
        if ((config_->analog_inputs >> k) & 1)
          marked = _Brivex_Read_INPUTVOLTAGEVALUE(k, false, id);
      break;
    case Step::Outputs:
    case Step::ReadBefore:
    case Step::ReadBack:
      marked = _Brivex_Read_OUTPUTS(id);
      break;
    case Step::Write: {
      std::array<uint8_t, 16> bytes{};
      for (int n = 0; n < 16; ++n) bytes[n] = (wanted_ >> n) & 1;
      marked = _Brivex_Write_OUTPUTS(bytes.data(), id);
      break;
    }
  }
  // The library sends it at once when the link is free, or between two polling cycles;
  // from inside a data callback too, since the answer's exchange has ended by then.
  if (!marked || !_Brivex_SendData_MAINPORT(id)) {
    *error = LibraryError();
    return false;
  }
  step_ = step;
  step_asked_ = now;
  step_deadline_ = now + std::chrono::milliseconds(kStepTimeoutMs);
  return true;
}

void Cell::StartInitialLocked(ComID id, Clock::time_point now) {
  need_initial_ = true;
  if (step_ != Step::None) return;
  std::string error;
  if (!SendStepLocked(Step::Initial, id, now, &error)) ReadFailedLocked(error);
}

void Cell::ReadFailedLocked(const std::string& error) {
  // Tried again with the next reply; logged once per cause, not once per poll.
  if (error != last_read_error_)
    Log("module " + config_->name + ": reading the outputs failed: " + error);
  last_read_error_ = error;
}

void Cell::HandleStepLocked(const RegisterImage& image, Clock::time_point now, ComID id) {
  const Step step = step_;
  step_ = Step::None;
  std::string error;
  switch (step) {
    case Step::None:
      return;
    case Step::Initial: {
      // Online once the outputs are known too; polling replies until then are only counted.
      if (image.TYPEReceived && image.VERSIONReceived && image.ETHERNETMACReceived &&
          image.MODULENAMEReceived) {
        ModuleIdentity identity;
        identity.known = true;
        identity.mac = MacText(image.ETHERNETMAC);
        identity.type = TypeText(image.Type, image.Model);
        identity.firmware =
            std::to_string(image.VersionMajor) + "." + std::to_string(image.VersionMinor);
        identity.module_name = NameText(image.MODULENAME);
        // Told after this reply's values (OnData), and only when it is news.
        if (!(identity == identity_)) identity_changed_ = true;
        identity_ = identity;
        identity_read_ = true;
      }
      need_initial_ = false;
      last_read_error_.clear();
      // Taken as it is: what happened to the outputs while the link was away is nobody's
      // fault.
      outputs_ = Bits(image.OUTPUTS);
      outputs_known_ = true;
      inputs_known_ = false;
      for (Analog& analog : analog_) analog.published = false;
      ever_online_ = true;
      // The values first, then "online": a subscriber that sees the module come online
      // finds its values already there.
      values_live_ = true;
      pending_.outputs = 0xFFFF;
      HandleReply(image, now);
      FlushState(now, true);
      SetStatus(CellStatus::Online, "");
      StartNextCommandLocked(now);
      return;
    }
    case Step::Outputs:
      AdoptOutputsLocked(Bits(image.OUTPUTS), now);
      FlushState(now, false);
      StartNextCommandLocked(now);
      return;
    case Step::ReadBefore: {
      // Read first: another host may have changed the outputs since our last read. The
      // module has no write of single outputs: the write carries all sixteen, the others
      // as read here.
      const uint16_t current = Bits(image.OUTPUTS);
      AdoptOutputsLocked(current, now);
      const OutputRequest& request = command_->request;
      wanted_ = static_cast<uint16_t>((current & ~request.mask) | (request.value & request.mask));
      // From here until the read-back the module may hold either value.
      outputs_known_ = false;
      if (!SendStepLocked(Step::Write, id, now, &error)) FinishCommandLocked(false, error);
      return;
    }
    case Step::Write:
      if (!SendStepLocked(Step::ReadBack, id, now, &error)) FinishCommandLocked(false, error);
      return;
    case Step::ReadBack: {
      const uint16_t confirmed = Bits(image.OUTPUTS);
      // The module took the write: whatever differs from it now, another writer changed
      // since.
      if (confirmed != wanted_) ForeignChangeLocked(wanted_, confirmed, now);
      outputs_known_ = true;
      const uint16_t changed = static_cast<uint16_t>(confirmed ^ outputs_);
      if (changed != 0) state_dirty_ = true;
      outputs_ = confirmed;
      pending_.outputs = static_cast<uint16_t>(pending_.outputs | changed | command_->request.mask);
      const uint16_t wrong = static_cast<uint16_t>((confirmed ^ wanted_) & command_->request.mask);
      if (wrong != 0)
        error =
            "read back differs from the request (outputs now " + std::to_string(confirmed) + ")";
      FinishCommandLocked(wrong == 0, error);
      return;
    }
  }
}

void Cell::AdoptOutputsLocked(uint16_t outputs, Clock::time_point now) {
  const uint16_t changed = static_cast<uint16_t>(outputs ^ outputs_);
  if (outputs_known_ && changed != 0) ForeignChangeLocked(outputs_, outputs, now);
  outputs_known_ = true;
  if (changed == 0) return;
  outputs_ = outputs;
  state_dirty_ = true;
  pending_.outputs = static_cast<uint16_t>(pending_.outputs | changed);
}

void Cell::ForeignChangeLocked(uint16_t before, uint16_t after, Clock::time_point now) {
  ++stats_.outputs_changed_by_others;
  if (foreign_logged_ && now - foreign_logged_at_ < kForeignLogInterval) {
    ++foreign_unlogged_;
    return;
  }
  std::string line = "module " + config_->name + ": outputs changed by another writer, " +
                     Hex(before) + " -> " + Hex(after) +
                     " (a command rewrites all sixteen outputs: give each module one writer)";
  if (foreign_unlogged_ > 0)
    line += "; " + std::to_string(foreign_unlogged_) + " more such changes before this one";
  Log(line);
  foreign_logged_ = true;
  foreign_logged_at_ = now;
  foreign_unlogged_ = 0;
}

void Cell::FailStepLocked(const std::string& error) {
  ++stats_.timeouts;
  if (step_ == Step::Initial || step_ == Step::Outputs) {
    step_ = Step::None;
    ReadFailedLocked(error);
    StartNextCommandLocked(Clock::now());
    return;
  }
  // A write that got no answer may have been carried out or not.
  if (step_ == Step::Write || step_ == Step::ReadBack) outputs_known_ = false;
  FinishCommandLocked(false, error);
}

void Cell::FinishCommandLocked(bool ok, const std::string& error) {
  step_ = Step::None;
  if (!command_) return;
  if (!ok) {
    ++stats_.errors;
    Log("module " + config_->name + ": command failed: " + error);
  }
  Result(command_->origin, command_->ticket, ok, error);
  command_.reset();
  StartNextCommandLocked(Clock::now());
}

void Cell::StartNextCommandLocked(Clock::time_point now) {
  while (step_ == Step::None && !command_ && !queue_.empty()) {
    command_ = std::move(queue_.front());
    queue_.pop_front();
    std::string error;
    // A module that went away while the command waited: fail now, never replay it later.
    if (!online_ || handle_ == nullptr) {
      error = NotOnlineLocked();
    } else if (SendStepLocked(Step::ReadBefore, handle_, now, &error)) {
      return;
    }
    ++stats_.errors;
    Log("module " + config_->name + ": command failed: " + error);
    Result(command_->origin, command_->ticket, false, error);
    command_.reset();
  }
}

CommandReceipt Cell::Submit(const OutputRequest& request, FrontId from, CommandTicket ticket) {
  CommandReceipt receipt;
  std::lock_guard lock(mutex_);
  const uint16_t refused = static_cast<uint16_t>(request.mask & ~config_->commandable_outputs);
  if (stopping_)
    receipt.error = stop_reason_;
  else if (request.mask == 0)
    receipt.error = "no output to write";
  else if (refused != 0)
    receipt.error = "outputs not commandable on this module: mask " + Hex(refused);
  else if (!online_)
    receipt.error = NotOnlineLocked();
  else if (queue_.size() >= kMaxQueued)
    receipt.error = "too many commands waiting";
  if (!receipt.error.empty()) return receipt;
  receipt.outcome = CommandReceipt::Outcome::Accepted;
  queue_.push_back({request, from, ticket});
  StartNextCommandLocked(Clock::now());
  EmitValuesLocked();
  return receipt;
}

void Cell::Result(FrontId origin, CommandTicket ticket, bool ok, const std::string& error) {
  // Values the command read or wrote go out before its result.
  EmitValuesLocked();
  CellEvent event;
  event.kind = CellEvent::Kind::CommandDone;
  event.config = config_;
  event.origin = origin;
  event.ticket = ticket;
  event.ok = ok;
  event.error = error;
  sink_->Emit(std::move(event));
}

// --- Values ---

void Cell::HandleReply(const RegisterImage& image, Clock::time_point now) {
  if (!values_live_) return;
  if (image.INPUTSReceived) {
    const uint16_t inputs = Bits(image.INPUTS);
    const uint16_t changed = inputs_known_ ? static_cast<uint16_t>(inputs ^ inputs_) : 0xFFFF;
    if (changed != 0) state_dirty_ = true;
    pending_.inputs = static_cast<uint16_t>(pending_.inputs | changed);
    inputs_ = inputs;
    inputs_known_ = true;
  }
  if (image.WARNINGSReceived && std::memcmp(warnings_.data(), image.WARNINGS, 32) != 0) {
    std::memcpy(warnings_.data(), image.WARNINGS, 32);
    state_dirty_ = true;
    pending_.warnings = true;
  }
  for (int k = 0; k < 16; ++k) {
    if (!((config_->analog_inputs >> k) & 1) || !image.INPUTVOLTAGEVALUEReceived[k]) continue;
    Analog& analog = analog_[k];
    const AnalogRule& rule = config_->analog[k];
    const double volts = image.INPUTVOLTAGEVALUE[k];
    analog.latest = volts;
    bool publish = !analog.published;
    if (!publish) {
      const auto since = now - analog.at;
      const double band =
          rule.percent ? std::fabs(analog.value) * rule.deadband / 100.0 : rule.deadband;
      publish = since >= std::chrono::milliseconds(rule.max_interval_ms) ||
                (since >= std::chrono::milliseconds(rule.min_interval_ms) &&
                 std::fabs(volts - analog.value) > band);
    }
    if (!publish) continue;
    if (!analog.published || VoltsText(volts) != VoltsText(analog.value)) state_dirty_ = true;
    analog.published = true;
    analog.value = volts;
    analog.at = now;
    pending_.analog = static_cast<uint16_t>(pending_.analog | (1u << k));
  }
}

void Cell::FlushState(Clock::time_point now, bool force) {
  if (!values_live_) return;
  const auto since = now - state_at_;
  if (!(force || since >= state_max_ || (state_dirty_ && since >= kStateMinInterval))) return;
  state_dirty_ = false;
  state_at_ = now;
  // Live values are those of a module online (or, with its first values, about to say so).
  pending_.picture = true;
}

}  // namespace brivex_gateway
