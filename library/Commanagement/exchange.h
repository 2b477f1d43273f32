// CExchange: the one exchange of a main-port connection that may be outstanding at a
// time. It is begun by whoever holds the send token and has built a request (the
// on-demand sender, on its own thread or on the host's, or the repetitive sender), owns
// the token from then on, and gives it back when it ends. It ends exactly once: by its
// answer (the receive path), its deadline, a failed send or a close.
//
// Each slot expects one answer frame per request frame it carries; the next slot may
// go out only once those frames are complete, and the exchange ends with the last frame
// of the last slot. A complete frame ends or advances the exchange whether or not its
// checksum is good: the peer has answered, even if the answer is damaged.
//
// The protocol carries no request id, so an exchange given up before all its frames came
// (time-out, or a damaged frame while more of its slot were due) leaves the connection
// out of step: the frames it still owes may yet come. Until they have come no exchange
// may begin (Resynchronise), and frames that come meanwhile are late (FrameRole::Late),
// never the answer of a later request. When the line has been quiet for kQuietMs with
// nothing of ours left unacknowledged and they still have not come, nothing on this
// connection can be trusted any more: the owed frames may come at any time and would
// pass for the next request's answer. The connection must then end (Sync::Lost).
//
// Nothing here depends on which thread drives the exchange: every operation takes the
// record's lock, and the answer may come on the loop thread before a send returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Commanagement/send_token.h"
#include "platform/thread_annotations.h"

enum class ExchangeSender : uint8_t { OnDemand, Repetitive };

enum class ExchangeEnd : uint8_t {
  None,        // still outstanding
  Answer,      // the last frame of the last slot arrived (good or damaged)
  Timeout,     // no complete answer by the deadline
  SendFailed,  // the transport refused a slot
  Close,       // the connection was closed or dropped
  Superseded,  // (Look only) a later exchange has begun since: this one ended long ago
};

class CExchange {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWaitMs = 3000;  // each slot's answer is awaited this long
  static constexpr int kMaxSlots = 4;
  // How long the line may stay quiet, everything of ours acknowledged, while an abandoned
  // exchange still owes frames, before the connection is lost: less than a send waits
  // for its turn (kWaitMs), so that a request made right after a give-up hears of the
  // loss rather than of a time-out.
  static constexpr int kQuietMs = kWaitMs - 500;

  enum class Sync : uint8_t {
    InStep,   // no frames are owed: an exchange may begin
    Waiting,  // frames are owed and may still come: look again later
    Lost,     // frames are owed and the line has been quiet: only a new connection helps
  };

  // What one complete received frame was to the exchange.
  enum class FrameRole : uint8_t {
    Unsolicited,   // no slot was awaiting an answer: a late or unasked frame
    Part,          // one of several frames of the awaited slot
    SlotAnswered,  // completed a slot; further slots remain
    Last,          // ended the exchange
    Late,          // owed by an exchange given up: belongs to no request any more
  };
  struct Frame {
    FrameRole role = FrameRole::Unsolicited;
    bool first = false;        // the first answer frame of its exchange
    bool outstanding = false;  // an exchange was outstanding (awaiting or between slots)
    ExchangeSender sender = ExchangeSender::OnDemand;
    bool in_step = false;  // a Late frame that was the last one owed
  };

  // token: SendToken, given back whenever an exchange ends and no send of it is in progress.
  // A sender takes it from the token itself, and gives it back there when its turn begins
  // no exchange.
  explicit CExchange(CSendToken& token) : token_(token) {}
  CExchange(const CExchange&) = delete;
  CExchange& operator=(const CExchange&) = delete;

  // Begins an exchange of `slots` slots, slot i answered by frames[i] (> 0) frames. The
  // caller holds the token; the exchange owns it from here (the caller hands it over).
  // Returns its id (never 0).
  uint64_t Begin(ExchangeSender sender, int32_t slots, const int32_t* frames);

  // Around the transport's send of the next slot. BeginSlot counts it (NbPacketSent)
  // and starts its deadline, before the send, since the answer may come first; false
  // when the exchange has already ended or the slot before is not answered yet. EndSlot
  // ends the exchange when the send failed.
  bool BeginSlot(uint64_t id);
  void EndSlot(uint64_t id, bool sent);

  // The receive path, for each complete frame.
  Frame OnFrame(bool checksum_good);

  // Ends exchange `id` by its deadline if that has passed and no send of it is under
  // way. True when this call ended it.
  bool Expire(uint64_t id);
  // Ends whatever exchange is outstanding (close, dropped connection). The sender it
  // belonged to, when there was one.
  bool Close(ExchangeSender* sender);

  // Whether an exchange may begin. `unacknowledged`: bytes of ours the peer has not
  // acknowledged yet (-1 when unknown): while the request of the abandoned exchange has
  // not even reached the module, its answer is still to come, and the line does not count
  // as quiet. Waiting also leaves in *recheck_ms when to ask again. Lost stays Lost: the
  // owed frames are never given up.
  Sync Resynchronise(int unacknowledged, int* recheck_ms);
  // The receive path: bytes came (they keep the line from counting as quiet).
  void OnBytes();
  int32_t OwedFrames() const { return owed_.load(std::memory_order_acquire); }
  // For the thread that drives `id`.
  struct Status {
    ExchangeEnd end = ExchangeEnd::None;  // None while outstanding
    ExchangeSender sender = ExchangeSender::OnDemand;
    int32_t slots = 0;
    int32_t answered_slots = 0;
    Clock::time_point deadline{};
  };
  Status Look(uint64_t id) const;

  // Counts every exchange given up without its answer (time-out, failed send, close):
  // the receive path then drops a partly received frame, so that whatever comes next
  // is cut from a frame boundary.
  uint64_t Abandoned() const { return abandoned_.load(std::memory_order_acquire); }

  int32_t NbPacketSent() const;  // slots of the outstanding exchange handed to the transport

 private:
  // owed: frames of the awaited slot that will not be counted to this exchange.
  void EndLocked(ExchangeEnd how, int32_t owed = 0) REQUIRES(lock_);
  // Every hand-back of an exchange's token goes through here.
  void GiveBack();

  CSendToken& token_;
  mutable platform::Mutex lock_;
  uint64_t id_ GUARDED_BY(lock_) = 0;  // of the latest exchange
  bool active_ GUARDED_BY(lock_) = false;
  ExchangeEnd end_ GUARDED_BY(lock_) = ExchangeEnd::None;
  ExchangeSender sender_ GUARDED_BY(lock_) = ExchangeSender::OnDemand;
  int32_t slots_ GUARDED_BY(lock_) = 0;
  int32_t frames_expected_[kMaxSlots] GUARDED_BY(lock_) = {};
  int32_t nb_packet_sent_ GUARDED_BY(lock_) = 0;
  int32_t answered_slots_ GUARDED_BY(lock_) = 0;
  int32_t frames_in_slot_ GUARDED_BY(lock_) = 0;  // frames of the awaited slot received so far
  bool any_frame_ GUARDED_BY(lock_) = false;
  // Sends of this exchange in progress: the host's send of a slot may not have returned
  // yet when the loop sends the next one, its answer being in already.
  int32_t sending_ GUARDED_BY(lock_) = 0;
  // Ended during a send: the token goes back after the last.
  bool token_owed_ GUARDED_BY(lock_) = false;
  Clock::time_point deadline_ GUARDED_BY(lock_){};
  std::atomic<uint64_t> abandoned_{0};
  // Frames still due from an exchange given up (written under lock_), and since when the
  // line has been quiet.
  std::atomic<int32_t> owed_{0};
  Clock::time_point quiet_since_ GUARDED_BY(lock_){};
};
