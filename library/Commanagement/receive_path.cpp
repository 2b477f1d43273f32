// The receive path, run on the event thread: the transport hooks, the reassembly of the
// main-port byte stream into frames, and the decoding of answers into Registers.
#include <algorithm>
#include <cstring>
#include <string>

#include "Commanagement/Commanagement.h"
#include "Commanagement/wire_format.h"
#include "Globalfunctions/error_log.h"

namespace {

constexpr int kMaxPayload =
    CComManagement::kFrameBufferSize - wire::kHeaderSize - wire::kChecksumSize;

constexpr bool RegisterImage::*kSentFields[5] = {
    &RegisterImage::RESETCPUSent,
    &RegisterImage::SAVEUSERPARAMETERSSent,
    &RegisterImage::RESTOREUSERPARAMETERSSent,
    &RegisterImage::RESTOREFACTORYPARAMETERSSent,
    &RegisterImage::SAVEFACTORYPARAMETERSSent,
};

constexpr bool RegisterImage::*kWrittenFields[10] = {
    &RegisterImage::WARNINGSWritten,
    &RegisterImage::COMOPTIONSWritten,
    &RegisterImage::IPADDRESSWritten,
    &RegisterImage::SUBNETMASKWritten,
    &RegisterImage::TCPTIMEOUTWritten,
    &RegisterImage::MODULENAMEWritten,
    &RegisterImage::RS232CONFIGWritten,
    &RegisterImage::I2CSPDWritten,
    &RegisterImage::ANALOGINPUTSTHRESHOLDWritten,
    &RegisterImage::OUTPUTSWritten,
};

constexpr bool RegisterImage::*kReceivedFields[18] = {
    &RegisterImage::TYPEReceived,
    &RegisterImage::VERSIONReceived,
    &RegisterImage::VOLTAGEReceived,
    &RegisterImage::WARNINGSReceived,
    &RegisterImage::NBPOWERUPReceived,
    &RegisterImage::TIMEINSERVICEReceived,
    &RegisterImage::COMOPTIONSReceived,
    &RegisterImage::ETHERNETMACReceived,
    &RegisterImage::IPADDRESSReceived,
    &RegisterImage::SUBNETMASKReceived,
    &RegisterImage::TCPTIMEOUTReceived,
    &RegisterImage::MODULENAMEReceived,
    &RegisterImage::RS232CONFIGReceived,
    &RegisterImage::I2CSPDReceived,
    &RegisterImage::TCPCONNECTIONSOPENEDReceived,
    &RegisterImage::ANALOGINPUTSTHRESHOLDReceived,
    &RegisterImage::OUTPUTSReceived,
    &RegisterImage::INPUTSReceived,
};

// Payload limit of a frame: what FrameBuffer holds, and for the I2C and scan answers
// what their place in Registers holds.
int PayloadLimit(uint16_t function_code) {
  if (function_code == wire::kI2CAnswer) return wire::kMaxI2CData;
  if (function_code == wire::kI2CScanAnswer) return wire::kMaxScanData;
  return kMaxPayload;
}

int32_t Byte(const uint8_t* p) {
  return p[0];
}
int32_t Int32(const uint8_t* p) {
  return static_cast<int32_t>(wire::Get32(p));
}

}  // namespace

// --- Hooks ---

void CComManagement::MainPortHook(void* context, int32_t /*byte_count*/, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (self == nullptr || sender == nullptr || self->HostDetached) return;
  // The hook reads through the transport that called it: EthernetCom may not be set yet
  // when the first event arrives, and is cleared before the transport goes away.
  int32_t length = CEthernetCom::kReceiveBufferSize;
  sender->GetData(self->ReadEventBytes.get(), &length);
  self->MainPortData(self->ReadEventBytes.get(), length);
}

void CComManagement::Com_Event(void* context, int32_t state, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (sender == nullptr) {
    WriteErrorLog("Pointer on ethernet communication not valid. ComID = NULL\t(Com_Event)", "0");
    return;
  }
  if (self != nullptr && !self->HostDetached && self->ComEventCallback != nullptr) {
    self->ComEventCallback(self->ComEventUserData, state, self->Handle);
  }
}

void CComManagement::MainPortData(const uint8_t* bytes, int32_t count) {
  ReceivedRawData(bytes, count);
  if (NbPacketSent < NbPacketToSend) {
    HevMultiplePacket.Set();
    return;
  }
  // The answer that ends an exchange started on a host thread gives its token back before
  // the host may send again, so that its next send finds the token free. No sender
  // waits for it: it sets no HevAck, which would end the wait of the next cycle early.
  const bool host_exchange = HostExchange.exchange(0) != 0;
  if (host_exchange) ReleaseHostExchangeShare();
  ReadyToSend = true;
  if (MainPortCallback == nullptr) {
    if (!host_exchange) HevAck.Set();
    return;
  }
  // The host may close this connection from inside its callback: then this object may
  // be gone when the call returns, and only the local flag may be looked at.
  bool destroyed = false;
  {
    std::lock_guard lock(CallbackLock);
    DestroyedWhileInCallback = &destroyed;
    CallbackThread = std::this_thread::get_id();
    InDataCallback = true;
  }
  MainPortCallback(MainPortUserData, &Registers, Handle);
  if (destroyed) return;
  if (!host_exchange) HevAck.Set();
  // Last touch of this object: a destructor waiting on another thread goes on after it.
  std::lock_guard lock(CallbackLock);
  DestroyedWhileInCallback = nullptr;
  InDataCallback = false;
  CallbackDone.notify_all();
}

// --- Reassembly ---

void CComManagement::ApplyPendingMarks() {
  RegisterMarks marks;
  {
    std::lock_guard lock(PendingLock);
    if (!PendingMarksSet) return;
    marks = PendingMarks;
    PendingMarksSet = false;
  }
  for (int i = 0; i < 5; ++i) Registers.*kSentFields[i] = marks.Sent[i];
  for (int i = 0; i < 10; ++i) Registers.*kWrittenFields[i] = marks.Written[i];
  Registers.I2CReceived = false;
  Registers.ScanReceived = false;
}

void CComManagement::ClearReceivedMarks() {
  for (auto field : kReceivedFields) Registers.*field = false;
  for (bool& mark : Registers.INPUTVOLTAGEVALUEReceived) mark = false;
}

void CComManagement::ReceivedRawData() {
  ReceivedRawData(ReadChunk, ReadChunkLength);
}

void CComManagement::ReceivedRawData(const uint8_t* bytes, int32_t count) {
  ApplyPendingMarks();
  // Marks start clear for a one-slot cycle and for the first slot of a longer one, so
  // the answers to all slots of a cycle add up.
  if (NbPacketToSend == 1 || NbPacketSent == 1) ClearReceivedMarks();

  int32_t i = 0;
  while (i < count) {
    if (SkipRemaining > 0) {
      int32_t skip = std::min(SkipRemaining, count - i);
      SkipRemaining -= skip;
      i += skip;
      continue;
    }
    FrameBuffer[FrameFill++] = bytes[i++];
    --BytesExpected;
    if (!HeaderDone) {
      if (BytesExpected > 0) continue;
      const uint16_t code = wire::Get16(FrameBuffer);
      const int payload = wire::Get16(FrameBuffer + 4);
      if (payload > PayloadLimit(code)) {
        // No buffer holds it: its bytes are skipped and reassembly goes on behind it.
        ++NbOversizedFrames;
        SkipRemaining = payload + wire::kChecksumSize;
        FrameFill = 0;
        BytesExpected = wire::kHeaderSize;
        WriteErrorLog("Received frame too long, dropped. Payload length = " +
                          std::to_string(payload) + "\t(ReceivedRawData)",
                      "0");
        continue;
      }
      BytesExpected = payload + wire::kChecksumSize;
      HeaderDone = true;
      continue;
    }
    if (BytesExpected > 0) continue;

    const int32_t ask_id = wire::Get16(FrameBuffer + 2);
    const int payload = wire::Get16(FrameBuffer + 4);
    FrameLength = payload + wire::kHeaderSize;
    if (!wire::FrameChecksumValid(FrameBuffer, payload)) {
      int32_t errors = ++NbChecksumError;
      WriteErrorLog("ChecksumError occurs. Nb of ChecksumError = " + std::to_string(errors) +
                        "\t(ReceivedRawData)",
                    "0");
    } else if (FrameLength > wire::kHeaderSize) {
      switch (wire::Get16(FrameBuffer)) {
        case wire::kI2CScanAnswer:
          StoreScanReply();
          break;
        case wire::kI2CAnswer:
          StoreI2CReply(ask_id);
          break;
        case wire::kReadAnswer:
          ReceivedDataAnalyse();
          break;
        default:
          break;
      }
    }
    FrameFill = 0;
    HeaderDone = false;
    BytesExpected = wire::kHeaderSize;
  }
}

void CComManagement::StoreI2CReply(int32_t ask_id) {
  const int32_t length = std::min(FrameLength - wire::kHeaderSize, wire::kMaxI2CData);
  std::memcpy(Registers.I2CData, FrameBuffer + wire::kHeaderSize, static_cast<size_t>(length));
  Registers.I2CLength = length;
  Registers.I2CAskID = ask_id;
  Registers.I2CReceived = true;
}

void CComManagement::StoreScanReply() {
  const int32_t length = std::min(FrameLength - wire::kHeaderSize, wire::kMaxScanData);
  std::memcpy(Registers.ScanData, FrameBuffer + wire::kHeaderSize, static_cast<size_t>(length));
  Registers.ScanLength = length;
  Registers.ScanReceived = true;
}

// --- Decoding of a read answer ---

void CComManagement::ReceivedDataAnalyse() {
  RegisterImage& r = Registers;
  int32_t p = wire::kHeaderSize;
  while (p < FrameLength) {
    const int address = FrameBuffer[p];
    const int size = RegisterSize(address);
    const bool known = size > 0;  // the commands have no data and are never answered
    if (!known) {
      WriteErrorLog("Register address of received data unknown\t(ReceivedDataAnalyse)", "0");
      return;
    }
    if (p + 1 + size > FrameLength) {
      WriteErrorLog("Register item runs past the end of the received frame\t(ReceivedDataAnalyse)",
                    "0");
      return;
    }
    const uint8_t* d = FrameBuffer + p + 1;
    p += 1 + size;
    if (address >= wire::INPUTVOLTAGEVALUE0 && address < wire::INPUTVOLTAGEVALUE0 + 16) {
      const int k = address - wire::INPUTVOLTAGEVALUE0;
      r.INPUTVOLTAGEVALUE[k] = wire::DecodeFixed(d);
      r.INPUTVOLTAGEVALUEReceived[k] = true;
      continue;
    }
    switch (address) {
      case wire::TYPE: {
        wire::TypeValue v = wire::DecodeType(d);
        r.Type = v.type;
        r.Model = v.model;
        r.TYPEReceived = true;
        break;
      }
      case wire::VERSION: {
        wire::VersionValue v = wire::DecodeVersion(d);
        r.VersionMajor = v.major;
        r.VersionMinor = v.minor;
        r.VersionByte0 = v.byte0;
        r.VersionByte1 = v.byte1;
        r.VERSIONReceived = true;
        break;
      }
      case wire::VOLTAGE:
        r.VOLTAGE = wire::DecodeFixed(d);
        r.VOLTAGEReceived = true;
        break;
      case wire::WARNINGS:
        wire::DecodeFlags32(d, r.WARNINGS);
        r.WARNINGSReceived = true;
        break;
      case wire::NBPOWERUP:
        r.NBPOWERUP = Int32(d);
        r.NBPOWERUPReceived = true;
        break;
      case wire::TIMEINSERVICE:
        r.TIMEINSERVICE = Int32(d);
        r.TIMEINSERVICEReceived = true;
        break;
      case wire::COMOPTIONS:
        wire::DecodeFlags32(d, r.COMOPTIONS);
        r.COMOPTIONSReceived = true;
        break;
      case wire::ETHERNETMAC:
        for (int k = 0; k < 6; ++k) r.ETHERNETMAC[k] = Byte(d + k);
        r.ETHERNETMACReceived = true;
        break;
      case wire::IPADDRESS:
        for (int k = 0; k < 4; ++k) r.IPADDRESS[k] = Byte(d + k);
        r.IPADDRESSReceived = true;
        break;
      case wire::SUBNETMASK:
        for (int k = 0; k < 4; ++k) r.SUBNETMASK[k] = Byte(d + k);
        r.SUBNETMASKReceived = true;
        break;
      case wire::TCPTIMEOUT:
        r.TCPTIMEOUT = Byte(d);
        r.TCPTIMEOUTReceived = true;
        break;
      case wire::MODULENAME:
        std::memcpy(r.MODULENAME, d, 16);
        r.MODULENAMEReceived = true;
        break;
      case wire::RS232CONFIG:
        r.RS232CONFIG = Byte(d);
        r.RS232CONFIGReceived = true;
        break;
      case wire::I2CSPD:
        r.I2CSPD = Byte(d);
        r.I2CSPDReceived = true;
        break;
      case wire::TCPCONNECTIONSOPENED:
        r.TCPCONNECTIONSOPENED = Byte(d);
        r.TCPCONNECTIONSOPENEDReceived = true;
        break;
      case wire::ANALOGINPUTSTHRESHOLD:
        r.ANALOGINPUTSTHRESHOLD = wire::DecodeFixed(d);
        r.ANALOGINPUTSTHRESHOLDReceived = true;
        break;
      case wire::OUTPUTS:
        wire::DecodeFlags16(d, r.OUTPUTS);
        r.OUTPUTSReceived = true;
        break;
      case wire::INPUTS:
        wire::DecodeFlags16(d, r.INPUTS);
        r.INPUTSReceived = true;
        break;
      default:
        break;
    }
  }
}
