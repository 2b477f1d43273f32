// CComManagement: one connection (main port or RS-232 bridge), known to the host by its
// Handle. It holds the transport, the host's callbacks, the register image, the
// request marks and values, the request slots, the reply reassembler, the two sender
// threads and the five events that pace them.
//
// Who touches what:
//  - host threads (exports): request marks and values, under RequestLock;
//  - sender threads: the builders (under RequestLock), the slots and their counters
//    (kept apart by the HevSync token, which TThreadSend always takes);
//  - the event thread: the receive path and Registers. Builders never write Registers
//    directly: they leave their Sent/Written marks in PendingMarks, which the receive
//    path applies before it decodes, so the host reads Registers in its callback
//    while nobody else writes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Brivex_DLLInterface.h"
#include "Commanagement/rs232_pieces.h"
#include "Ethernetcom/Ethernetcom.h"
#include "Globalfunctions/udp_services.h"
#include "platform/event.h"
#include "platform/timer.h"

class TThreadSend;
class TThreadSendContinuous;

struct I2CTransaction {
  uint8_t Data[180];
  int32_t Length;
  int32_t AskID;
  bool Asked;
};

class CComManagement {
 public:
  static constexpr int kReadChunkSize = 360;
  static constexpr int kFrameBufferSize = 720;
  static constexpr int kSlotSize = 180;
  // Two slots carry every request of the register map; the extra ones carry what the
  // two cannot (all reads, writes and an I2C transaction together) instead of dropping it.
  static constexpr int kMaxSlots = 4;

  // identity: the module as the opening test found it.
  explicit CComManagement(const InitialTestCapture& identity);
  ~CComManagement();
  CComManagement(const CComManagement&) = delete;
  CComManagement& operator=(const CComManagement&) = delete;

  // --- Transport (guarded by TransportLock; the pointer may be null) ---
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

  // --- Repetitive polling operations (host threads) ---
  void RepetitiveStart();
  void RepetitiveStop();
  void RepetitiveSetPeriod(int32_t period_ms);
  void RepetitiveReset();  // suspends, then clears the repetitive set

  // --- Builders (sender threads) ---
  bool FillPacketToSend();
  bool FillPacketToSendContinuous();
  void AddReadItem(int address);
  void AddWriteItem(int address);
  static int RegisterSize(int address);

  // --- Receive path (event thread) ---
  static void MainPortHook(void* context, int32_t byte_count, CEthernetCom* sender);
  static void RS232Hook(void* context, int32_t byte_count, CEthernetCom* sender);
  static void Com_Event(void* context, int32_t state, CEthernetCom* sender);
  // The bytes of one main-port read event: reassembles and decodes them, then wakes the
  // sender for its next slot or hands Registers to the host. MainPortHook ends here.
  void MainPortData(const uint8_t* bytes, int32_t count);
  void ReceivedRawData();  // the bytes held in ReadChunk
  void ReceivedRawData(const uint8_t* bytes, int32_t count);
  void ReceivedDataAnalyse();
  void StoreI2CReply(int32_t ask_id);
  void StoreScanReply();
  // Copies the marks of the last build into Registers (event thread).
  void ApplyPendingMarks();

  // Transport and identity
  std::mutex TransportLock;
  // Shared, so that a close from inside a callback can still reach the transport while
  // a close on another thread is letting go of it.
  std::shared_ptr<CEthernetCom> EthernetCom;
  std::atomic<bool> TransportRetired{false};  // set by DestroyTransport, under TransportLock
  bool TransportAttaching = false;            // AttachTransport is building; TransportLock
  std::condition_variable TransportAttached;
  // Set once DestroyTransport has disconnected the transport: the hooks forward nothing
  // to the host any more.
  std::atomic<bool> HostDetached{false};
  int32_t ModuleTYPE[2] = {};
  int32_t ModuleVERSION[4] = {};

  // Receive side (event thread only)
  uint8_t ReadChunk[kReadChunkSize] = {};
  int32_t ReadChunkLength = 0;
  uint8_t FrameBuffer[kFrameBufferSize] = {};
  int32_t FrameLength = 0;
  int32_t FrameFill = 0;
  int32_t BytesExpected = 6;
  bool HeaderDone = false;
  std::atomic<int32_t> NbChecksumError{0};
  std::atomic<int32_t> NbOversizedFrames{0};  // frames longer than FrameBuffer, dropped
  int32_t SkipRemaining = 0;                  // bytes of a dropped oversized frame still to come
  // The whole of one read event (the transport hands over up to 65000 bytes at once).
  std::unique_ptr<uint8_t[]> ReadEventBytes;
  // RS-232 bridge: the last read event and the piece the host is handed (any thread).
  CRS232Pieces RS232Pieces;

  // Request slots (sender threads; counters also read by the receive path)
  uint8_t PacketToSend[kMaxSlots][kSlotSize] = {};
  int32_t PacketLength[kMaxSlots] = {};
  std::atomic<int32_t> NbPacketToSend{0};
  std::atomic<int32_t> NbPacketSent{0};

  // Host interface. The handle and the callbacks are set by the open export before the
  // transport exists and never change afterwards. The handle is the opaque value the host
  // holds; the callbacks hand it back as their Id.
  ComID Handle = nullptr;
  std::atomic<bool> ReadyToSend{true};
  Data_Received_MAINPORT MainPortCallback = nullptr;
  void* MainPortUserData = nullptr;
  Data_Received_RS232 RS232Callback = nullptr;
  void* RS232UserData = nullptr;
  ::Com_Event ComEventCallback = nullptr;
  void* ComEventUserData = nullptr;
  RegisterImage Registers = {};  // event thread only

  // Request marks and values: every member below up to the builder state is guarded
  // by RequestLock (exports set them, builders read and clear them).
  std::mutex RequestLock;
  bool AskRead = false;
  bool AskRepetitive = false;
  bool AskWrite = false;

  bool WriteRESETCPU = false;
  bool WriteSAVEUSERPARAMETERS = false;
  bool WriteRESTOREUSERPARAMETERS = false;
  bool WriteRESTOREFACTORYPARAMETERS = false;
  bool WriteSAVEFACTORYPARAMETERS = false;

  uint8_t ValueWARNINGS[32] = {};
  bool WriteWARNINGS = false;
  uint8_t ValueCOMOPTIONS[32] = {};
  bool WriteCOMOPTIONS = false;
  int32_t ValueIPADDRESS[4] = {};
  bool WriteIPADDRESS = false;
  int32_t ValueSUBNETMASK[4] = {};
  bool WriteSUBNETMASK = false;
  int32_t ValueTCPTIMEOUT = 0;
  bool WriteTCPTIMEOUT = false;
  uint8_t ValueMODULENAME[16] = {};
  bool WriteMODULENAME = false;
  int32_t ValueRS232CONFIG = 0;
  bool WriteRS232CONFIG = false;
  int32_t ValueI2CSPD = 0;
  bool WriteI2CSPD = false;
  float ValueANALOGINPUTSTHRESHOLD = 0.0f;
  bool WriteANALOGINPUTSTHRESHOLD = false;
  uint8_t ValueOUTPUTS[16] = {};
  bool WriteOUTPUTS = false;

  bool ReadTYPE = false;
  bool ReadVERSION = false;
  bool ReadVOLTAGE = false;
  bool ReadWARNINGS = false;
  bool ReadNBPOWERUP = false;
  bool ReadTIMEINSERVICE = false;
  bool ReadCOMOPTIONS = false;
  bool ReadETHERNETMAC = false;
  bool ReadIPADDRESS = false;
  bool ReadSUBNETMASK = false;
  bool ReadTCPTIMEOUT = false;
  bool ReadMODULENAME = false;
  bool ReadRS232CONFIG = false;
  bool ReadI2CSPD = false;
  bool ReadTCPCONNECTIONSOPENED = false;
  bool ReadANALOGINPUTSTHRESHOLD = false;
  bool ReadOUTPUTS = false;
  bool ReadINPUTS = false;
  bool ReadINPUTVOLTAGEVALUE[16] = {};

  I2CTransaction I2CRequest = {};
  bool ScanAsked = false;

  // Repetitive set (cleared only by RepetitiveReset)
  bool RepReadWARNINGS = false;
  bool RepReadVOLTAGE = false;
  bool RepReadINPUTS = false;
  bool RepReadINPUTVOLTAGEVALUE[16] = {};
  I2CTransaction I2CRepetitive = {};

  // Error reporting: the address text of every log entry of this connection.
  std::string IPAddressText;

  // What a build does to the Sent/Written marks of Registers, and that it clears
  // I2CReceived and ScanReceived. Builders publish it under PendingLock; the receive
  // path applies it before it decodes.
  struct RegisterMarks {
    bool Sent[5];      // RESETCPU .. SAVEFACTORYPARAMETERS
    bool Written[10];  // WARNINGS, COMOPTIONS, IPADDRESS, SUBNETMASK, TCPTIMEOUT, MODULENAME,
                       // RS232CONFIG, I2CSPD, ANALOGINPUTSTHRESHOLD, OUTPUTS
  };
  std::mutex PendingLock;
  RegisterMarks PendingMarks = {};
  bool PendingMarksSet = false;

  // Builder state (only the builder that holds the HevSync token touches it)
  int32_t PacketPos = 0;
  int32_t NbReadRegister = 0;
  int32_t NbWriteByte = 0;
  int32_t NextPos = 0;
  int32_t ReplyLength = 0;
  uint8_t* CurrentPacket = nullptr;
  int32_t FrameStart = 0;
  RegisterMarks BuildMarks = {};
  bool BuildOverflow = false;  // a frame needed more than kMaxSlots slots

  // Threads and events
  platform::Event HevMultiplePacket{false};
  platform::Event HevSync{true};
  platform::Event HevAck{false};
  platform::TimerEvent HevTimer;
  platform::TimerEvent HevNewSend;  // also set at the deadline of a HostExchange
  // A one-frame on-demand exchange that a host thread started with the HevSync token:
  // its deadline (steady clock, ns; 0 when none). Whoever clears it ends the exchange:
  // the receive path when the answer comes, or the on-demand sender once the deadline
  // has passed. Deadlines only grow, so a clear never ends a later exchange by mistake.
  std::atomic<int64_t> HostExchange{0};
  // The token of such an exchange has two holders, the host's send call and the end of
  // the exchange, since the answer may come before the send call returns; the last one
  // to let go gives it back.
  std::atomic<int32_t> HostExchangeShares{0};
  void ReleaseHostExchangeShare() {
    if (HostExchangeShares.fetch_sub(1) == 1) HevSync.Set();
  }
  std::unique_ptr<TThreadSendContinuous> ThreadSendContinuous;
  std::unique_ptr<TThreadSend> ThreadSend;

  // Set while the host's data callback runs on the event thread, so that a close from
  // inside that callback is detected and the hook touches nothing after it. When the
  // last owner lets go on another thread instead, the destructor waits for the callback
  // to end. Guarded by CallbackLock.
  bool* DestroyedWhileInCallback = nullptr;
  std::mutex CallbackLock;
  std::condition_variable CallbackDone;
  bool InDataCallback = false;
  std::thread::id CallbackThread;

 private:
  void StartBuild();
  bool OpenSlot(uint16_t function_code);
  void CloseFrame(int32_t payload_length);
  void AppendWriteByte(uint8_t value);
  bool AddI2CFrame(const I2CTransaction& transaction);
  void PublishBuildMarks();
  void ClearReceivedMarks();
};
