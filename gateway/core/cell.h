// One module of the cell, with no protocol: its connection (opened, polled, watched and
// reopened with backoff), its values (inputs, outputs, analog inputs by their deadband,
// warnings, identity), its status with the reason, and the output commands every front
// sends through Submit. What changes goes out as events (event_hub.h).
//
// It owns no thread: its polling is the library's repetitive polling (one timer per
// connection on the library's event thread), each reply is handled in the data callback,
// and its on-demand exchanges (the outputs after each polling reply, since the library
// cannot poll them, and the steps of output commands) are a small state machine that the
// data callbacks advance, one exchange at a time. Opens and reopens run on the process's
// small shared worker pool, and one housekeeping thread watches every module for silence,
// for command steps that got no answer and for the picture's maximum interval
// (bridge_runtime.h). A module that is dead, slow or flooding holds back only its own
// connection.
//
// Status (CellStatus, reason in words):
//   offline  not connected: before the first open, after a loss until the link is back
//            (reason: why it was lost, or that it stopped answering), and when the gateway
//            stops
//   online   connected, polled, and its outputs read
//   error    never reached since the gateway started: the open failed (no module at the
//            address, a device that is not a Brivex, refused connection); retried with
//            backoff, becomes online once an open succeeds
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Brivex_DLLInterface.h"
#include "cell_events.h"
#include "config.h"
#include "event_hub.h"
#include "module_stats.h"
#include "reconnecting_session.h"

namespace brivex_gateway {

class Cell {
 public:
  // `sink` gets the cell's events; it outlives the cell.
  Cell(std::shared_ptr<const ModuleConfig> config, EventSink* sink);
  ~Cell();  // stops
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  const std::string& Name() const { return config_->name; }
  const std::shared_ptr<const ModuleConfig>& Config() const { return config_; }
  void Start();
  // Stops emitting at once and has the pool close the connection. Every command it has
  // not carried out (under way or waiting) is answered at once as failed with `reason`:
  // whoever sent it waits for a result. Join waits for the module's work in the shared
  // threads to end and closes the connection.
  void BeginStop(const std::string& reason);
  void Join();

  // The one command path (front.h, CellAccess::Submit). Checked and queued, never waited
  // for.
  CommandReceipt Submit(const OutputRequest& request, FrontId from, CommandTicket ticket);

  CellSnapshot Snapshot() const;
  ModuleStats Stats() const;
  ModuleIdentity Identity() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Analog {
    bool published = false;
    double value = 0;  // last published
    Clock::time_point at;
    double latest = 0;  // last polled
  };
  // Where the connection stands.
  enum class Link {
    Idle,        // none; the next open is due at open_at_
    Opening,     // an open is queued or under way on the pool
    Connecting,  // the open returned; waiting for Com_Event 1
    Up,          // connected and polled
  };
  // The on-demand exchange under way, if any. Outputs: the read of the outputs that follows
  // each polling reply (the library polls only inputs, warnings and analog inputs).
  enum class Step { None, Initial, Outputs, ReadBefore, Write, ReadBack };

  static void OnData(void* user, const RegisterImage* registers, ComID id);
  static void OnEvent(void* user, int32_t state, ComID id);
  void Open();                        // on a pool worker
  void Sweep(Clock::time_point now);  // on the housekeeping thread
  // The rest with mutex_ held. None of them closes a connection (the close would wait for
  // a callback that waits for the lock); the callers do, once the lock is released.
  bool ConnectedLocked(ComID id, std::string* error);
  void OpenFailedLocked(const std::string& error, Clock::time_point now);
  // keep_link: the module stopped answering, but the library still holds the connection.
  void LostLocked(const std::string& reason, bool keep_link, Clock::time_point now);
  void HandlePolledLocked(const RegisterImage& image, Clock::time_point now, ComID id);
  void HandleStepLocked(const RegisterImage& image, Clock::time_point now, ComID id);
  // The round trip of the exchange answered at `now`, which was asked for at `asked`.
  void RoundTripLocked(Clock::time_point asked, Clock::time_point now, bool polled);
  // The outputs as the module reports them: published where they changed; a change the
  // gateway did not make (while it knew the outputs) is counted and logged.
  void AdoptOutputsLocked(uint16_t outputs, Clock::time_point now);
  void ForeignChangeLocked(uint16_t before, uint16_t after, Clock::time_point now);
  bool SendStepLocked(Step step, ComID id, Clock::time_point now, std::string* error);
  void StartInitialLocked(ComID id, Clock::time_point now);
  void ReadFailedLocked(const std::string& error);
  void StartNextCommandLocked(Clock::time_point now);
  void FinishCommandLocked(bool ok, const std::string& error);
  void FailStepLocked(const std::string& error);
  void HandleReply(const RegisterImage& image, Clock::time_point now);
  // Whether a whole picture is due (ValueChanges::picture).
  void FlushState(Clock::time_point now, bool force);
  void SetStatus(CellStatus status, const std::string& reason);
  // The values reported since the last emit go out, if any.
  void EmitValuesLocked();
  void Result(FrontId origin, CommandTicket ticket, bool ok, const std::string& error);
  CellValues ValuesLocked() const;
  std::string NotOnlineLocked() const;

  const std::shared_ptr<const ModuleConfig> config_;
  EventSink* const sink_;
  const Clock::duration silence_;

  mutable std::mutex mutex_;
  bool started_ = false, stopping_ = false, joined_ = false;
  std::string stop_reason_;
  CellStatus status_ = CellStatus::Offline;
  std::string reason_;
  bool online_ = false, ever_online_ = false;
  bool status_reported_ = false;
  ValueChanges pending_;  // reported, not emitted yet

  // The connection.
  Link state_ = Link::Idle;
  ComID handle_ = nullptr;  // the live handle; callbacks of any other are ignored
  Clock::time_point open_at_{};
  Clock::time_point connect_deadline_{};
  brivex_reconnect::Backoff backoff_;
  std::string last_open_error_, last_read_error_;
  bool lost_ = false;  // a loss not followed by the link's return yet
  Clock::time_point lost_at_{};
  int tries_ = 0;                 // opens since the loss
  bool silent_ = false;           // connected, but the replies stopped
  Clock::time_point up_since_{};  // the connection's Com_Event 1
  Clock::time_point poll_start_{};
  Clock::time_point last_reply_{};
  // For the round trips: when the latest answered exchange ended, and when the latest
  // polling cycle's request left (nullopt before the connection's first reply).
  Clock::time_point last_answer_{};
  std::optional<Clock::time_point> poll_sent_;
  bool need_initial_ = false;   // the outputs (and identity) still to be read
  bool identity_read_ = false;  // on this connection

  // The module's values.
  bool inputs_known_ = false;
  uint16_t inputs_ = 0, outputs_ = 0;
  // The values of this connection are published: set with the outputs' first read, before
  // "online" goes out, and cleared when the module leaves "online".
  bool values_live_ = false;
  // outputs_ is what the module holds, as far as the gateway knows: false before the first
  // read and while a write's outcome is unknown, so that the next read is taken as it is.
  bool outputs_known_ = false;
  // Changes by another writer: the last one logged and those not logged since.
  Clock::time_point foreign_logged_at_{};
  bool foreign_logged_ = false;
  uint64_t foreign_unlogged_ = 0;
  std::array<uint8_t, 32> warnings_{};
  std::array<Analog, 16> analog_{};
  bool state_dirty_ = false;
  Clock::time_point state_at_{};
  Clock::duration state_max_;
  ModuleIdentity identity_;
  bool identity_changed_ = false;  // since the last Identity event

  // Commands: the one under way (its step) and those waiting.
  struct Command {
    OutputRequest request;
    FrontId origin;
    CommandTicket ticket;
  };
  Step step_ = Step::None;
  Clock::time_point step_asked_{};  // when the step was handed to the library
  Clock::time_point step_deadline_{};
  std::optional<Command> command_;
  uint16_t wanted_ = 0;
  std::deque<Command> queue_;

  ModuleStats stats_;
};

}  // namespace brivex_gateway
