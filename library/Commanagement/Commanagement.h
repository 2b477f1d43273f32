// CComManagement: one connection (main port or RS-232 bridge), known to the host by its
// handle. It ties together the transport, the host's callbacks, the register image, the
// request marks and values, the request builder, the reply reassembler and the two
// senders, which run in the connection's loop (no thread of its own). Each piece is a
// small type with its own state; this class holds them privately and hands out what the
// exports, the senders and the tests need through methods.
//
// Who touches what:
//  - host threads (exports): the request marks and values (RequestMarks(), under its
//    lock) and the host's turn (TakeHostTurn);
//  - the senders (on the loop thread, and a host thread on the on-demand fast path): the
//    builder (reading the marks under their lock) and its slots, kept apart by the send
//    token, which every sender takes; the exchange record (Exchange()) under its own lock;
//  - the loop thread: the receive path (reassembler, fault counts) and the register
//    image. The builder never writes the image: it leaves its Sent/Written marks in the
//    pending marks, which the receive path applies before it decodes, so the host reads
//    the image in its callback while nobody else writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Brivex_DLLInterface.h"
#include "Commanagement/connection_lifecycle.h"
#include "Commanagement/connection_log.h"
#include "Commanagement/exchange.h"
#include "Commanagement/frame_assembler.h"
#include "Commanagement/host_callbacks.h"
#include "Commanagement/pending_marks.h"
#include "Commanagement/receive_faults.h"
#include "Commanagement/register_table.h"
#include "Commanagement/request_builder.h"
#include "Commanagement/request_set.h"
#include "Commanagement/rs232_pieces.h"
#include "Commanagement/send_token.h"
#include "Commanagement/transport_holder.h"
#include "Commanagement/wire_format.h"
#include "Ethernetcom/Ethernetcom.h"
#include "Globalfunctions/fault_log.h"
#include "Globalfunctions/udp_services.h"
#include "Senders/exchange_driver.h"
#include "platform/event_loop.h"
#include "platform/thread_annotations.h"

class COnDemandSender;
class CPollingSender;

class CComManagement {
 public:
  // The most bytes an RS-232 data callback is told of at once.
  static constexpr int kReadChunkSize = 360;
  static constexpr int kFrameBufferSize = CFrameAssembler::kBufferSize;
  static constexpr int kSlotSize = CRequestBuilder::kSlotSize;
  static constexpr int kMaxSlots = CRequestBuilder::kMaxSlots;
  static constexpr int kMaxDamagedInARow = CReceiveFaults::kMaxDamagedInARow;

  // identity: the module as the opening test found it. The connection joins `loop` for
  // good: every socket notification, timer and sender of it runs there.
  explicit CComManagement(const InitialTestCapture& identity,
                          platform::EventLoop& loop = platform::EventLoop::ForNewConnection());
  ~CComManagement();
  CComManagement(const CComManagement&) = delete;
  CComManagement& operator=(const CComManagement&) = delete;

  // --- Transport (the pointer may be null) ---
  // Creates the transport with this engine's hooks in place before it connects. After
  // DestroyTransport it builds nothing.
  void AttachTransport(bool main_port, int32_t port);
  // Disconnects and lets go of the transport, first waiting for one that AttachTransport
  // is building; once it returns no hook of this connection runs. Any thread, several
  // at once, and from inside a hook (where it takes effect at once).
  void DestroyTransport();
  bool SendOnTransport(const uint8_t* data, int32_t count);  // false if no transport
  bool GetTransportData(uint8_t* destination, int32_t* length);
  int32_t TransportState();
  // Why the transport's socket could not even be made (the system's error number), or 0.
  int TransportOpenError();
  // Bytes sent that the module has not acknowledged yet (-1: unknown, 0 without transport).
  int TransportUnacknowledged();

  // A close from inside another loop's work: from now on nothing of this connection
  // reaches the host; its own loop tears it down later (see the close export).
  void MarkClosed() { lifecycle_.Closed(); }

  // --- Repetitive polling operations (host threads) ---
  void RepetitiveStart();
  void RepetitiveStop();
  void RepetitiveSetPeriod(int32_t period_ms);
  void RepetitiveReset();  // suspends, then clears the repetitive set

  // --- The loop, the token, the exchange and the senders ---
  // The loop the connection joined for good.
  platform::EventLoop& Loop() const { return loop_; }
  // Taken by whoever builds a request, given back by the exchange when it ends.
  CSendToken& SendToken() RETURN_CAPABILITY(send_token_) { return send_token_; }
  // The one exchange that may be outstanding.
  CExchange& Exchange() { return exchange_; }
  CExchangeDriver& Driver() { return driver_; }
  CPollingSender& PollingSender() { return *polling_sender_; }
  COnDemandSender& OnDemandSender() { return *on_demand_sender_; }
  // Loop thread: gives the send token, if free, to the sender whose turn it is (a
  // waiting on-demand send first, then a due polling cycle).
  void RunSenders();
  // Any thread: RunSenders soon, on the loop thread (once for several asks).
  void RunSendersSoon();
  // Loop thread: the answers owed to a given-up exchange have not come on a quiet line,
  // so no answer on this connection can be told from a late one: it is dropped as a
  // broken link (2 then 0), with one log entry saying why.
  void DropOutOfStepSoon();

  // --- Builders (the holder of the send token) ---
  // The on-demand request, or the repetitive set, into the request slots; false when it
  // needs more slots than there are (nothing is sent then).
  bool FillPacketToSend() REQUIRES(send_token_);
  bool FillPacketToSendContinuous() REQUIRES(send_token_);
  // The slots of the last build.
  int32_t NbPacketToSend() const REQUIRES(send_token_) { return builder_.Slots(); }
  const uint8_t* PacketToSend(int32_t index) const REQUIRES(send_token_) {
    return builder_.Slot(index);
  }
  int32_t PacketLength(int32_t index) const REQUIRES(send_token_) {
    return builder_.SlotLength(index);
  }
  // Request frames packed in the slots of the last build (0: nothing to send).
  int32_t BuiltFrames() const REQUIRES(send_token_);

  // --- Exchange (the senders, host thread on the fast path) ---
  // Begins the exchange of the slots just built (BuiltFrames() > 0), one answer frame
  // expected per request frame. The exchange owns the token from here. Returns its id
  // (never 0).
  uint64_t BeginExchange(ExchangeSender sender) RELEASE(send_token_);
  // Sends slot `index` of exchange `id`. A refused send ends the exchange; an exchange
  // that has ended already sends nothing.
  enum class SlotSend : uint8_t { Sent, Failed, Ended };
  SlotSend SendExchangeSlot(uint64_t id, int32_t index);
  // Request frames packed in a built slot.
  int32_t FramesInSlot(int32_t index) const REQUIRES(send_token_) {
    return builder_.FramesInSlot(index);
  }
  // What follows the end of an exchange, wherever it ended (its answer, its deadline, a
  // failed send, a close): the time-out or the failed send is logged, and an on-demand
  // exchange releases the host (ReadyToSend). The token went back with the end itself
  // (CExchange); the answer's host callback is the receive path's. between_slots: a
  // time-out came with slots still to send.
  void ExchangeEnded(ExchangeSender sender, ExchangeEnd how, bool between_slots = false);
  // The host's turn: no on-demand exchange is outstanding. The send export takes it (only
  // the caller that finds it free starts an exchange); it comes back when that exchange
  // ends, however it ends. Any thread.
  bool ReadyToSend() const { return ready_to_send_.load(); }
  bool TakeHostTurn() {
    bool ready = true;
    return ready_to_send_.compare_exchange_strong(ready, false);
  }
  // The host may send again: an on-demand turn ended (with or without an exchange).
  void ReleaseHost();

  // --- Receive path (loop thread) ---
  static void MainPortHook(void* context, int32_t byte_count, CEthernetCom* sender);
  static void RS232Hook(void* context, int32_t byte_count, CEthernetCom* sender);
  static void Com_Event(void* context, int32_t state, CEthernetCom* sender);
  // What became of the connection while one read event was handled.
  enum class ReadOutcome : uint8_t {
    Kept,       // carry on
    Drop,       // the peer is broken: the transport must drop the connection
    Destroyed,  // the host closed the connection from inside a callback: touch nothing
  };
  // The bytes of one main-port read event: cuts them into frames, decodes each, counts
  // it to the outstanding exchange, and sends its next slot or calls the host when the
  // exchange ends or for a frame that no exchange awaited. MainPortHook
  // ends here; it needs no transport.
  ReadOutcome ReceivedRawData(const uint8_t* bytes, int32_t count);
  // Copies the marks of the last build into Registers (loop thread).
  void ApplyPendingMarks();
  // The record the host's data callback is handed (loop thread; tests).
  const RegisterImage& Registers() const { return registers_; }
  RegisterImage& RegistersForTest() { return registers_; }
  // Counted by the receive path; any thread.
  int32_t NbChecksumError() const { return faults_.ChecksumErrors(); }
  int32_t NbResynchronisations() const { return faults_.Resynchronisations(); }

  // The host's handle and callbacks: set by the open export before the transport exists.
  CHostCallbacks& Host() { return host_; }
  // The module as the opening test found it; a later TYPE or VERSION answer does not
  // change it.
  const InitialTestCapture& Identity() const { return identity_; }
  // The address text of every log entry of this connection: set by the open export
  // before any other thread sees the connection.
  void SetIPAddressText(std::string address) { log_.SetAddress(std::move(address)); }
  const std::string& IPAddressText() const { return log_.Address(); }
  CConnectionLog& Log() { return log_; }
  // Request marks and values: the exports set them, the builders read and clear them
  // (every access under the marks' own lock).
  CRequestMarks& RequestMarks() { return request_marks_; }

 private:
  CTransportHolder transport_;
  // Opening to closed, and the host callback running: what may still reach the host.
  ConnectionLifecycle lifecycle_;
  CRequestMarks request_marks_;
  // From the builders (send token holder) to the receive path (loop thread).
  CPendingMarks pending_marks_;
  std::atomic<bool> ready_to_send_{true};
  std::atomic<bool> out_of_step_drop_posted_{false};  // DropOutOfStepSoon, once
  const InitialTestCapture identity_;
  CHostCallbacks host_;
  CConnectionLog log_;
  // Only the holder of the send token touches it.
  CRequestBuilder builder_ GUARDED_BY(send_token_);

  // Receive side (loop thread only, but for the fault counters and the RS-232 piece)
  CFrameAssembler assembler_;
  CReceiveFaults faults_;
  uint64_t abandoned_seen_ = 0;  // Exchange().Abandoned() when the last read event began
  RegisterImage registers_ = {};
  // The bytes of one read (the transport hands over at most kReceiveBufferSize at once).
  std::unique_ptr<uint8_t[]> read_event_bytes_;
  // RS-232 bridge: the last read event and the piece the host is handed (any thread).
  CRS232Pieces rs232_pieces_;

  // The loop, the token and the senders. Declared last, so that the senders go first.
  platform::EventLoop& loop_;
  CSendToken send_token_;
  CExchange exchange_{send_token_};
  CExchangeDriver driver_{*this, loop_};
  std::unique_ptr<CPollingSender> polling_sender_;
  std::unique_ptr<COnDemandSender> on_demand_sender_;

  void ClearReceivedMarks(bool with_i2c_and_scan);
  bool DecodeFrame(int32_t ask_id);  // false as ReceivedDataAnalyse
  bool ReceivedDataAnalyse();        // false: an item runs past the end of the answer
  void StoreI2CReply(int32_t ask_id);
  void StoreScanReply();
  bool CallHost(bool* destroyed);
  ReadOutcome DropPeer();
};
