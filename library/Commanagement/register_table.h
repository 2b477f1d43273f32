// The module's registers and commands, written once: address, data length, encoding,
// access, which modules have them, what a write accepts, and where the public record
// RegisterImage holds each value and its marks. The library's builders, decoder and
// exports, the simulated module and the command-line tool all read this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Brivex_DLLInterface.h"

namespace wire {

// Register addresses.
enum Register : uint8_t {
  TYPE = 0,
  VERSION = 1,
  RESETCPU = 2,
  SAVEUSERPARAMETERS = 3,
  RESTOREUSERPARAMETERS = 4,
  RESTOREFACTORYPARAMETERS = 5,
  SAVEFACTORYPARAMETERS = 6,
  VOLTAGE = 7,
  WARNINGS = 8,
  NBPOWERUP = 11,
  TIMEINSERVICE = 12,
  COMOPTIONS = 16,
  ETHERNETMAC = 17,
  IPADDRESS = 18,
  SUBNETMASK = 19,
  TCPTIMEOUT = 20,
  MODULENAME = 21,
  RS232CONFIG = 22,
  I2CSPD = 24,
  TCPCONNECTIONSOPENED = 26,
  ANALOGINPUTSTHRESHOLD = 32,
  OUTPUTS = 33,
  INPUTS = 35,
  INPUTVOLTAGEVALUE = 48,   // analog input k is at 48 + k, k = 0..15
  INPUTVOLTAGEVALUE0 = 48,  // the same, where the input number is added
};

inline constexpr int kAnalogInputs = 16;
// Every address lies below this: per-address arrays are this long.
inline constexpr int kAddressCount = INPUTVOLTAGEVALUE0 + kAnalogInputs;

enum class Access : uint8_t { Read, ReadWrite, Command };

// The data bytes on the wire, and the host form RegisterImage holds them in.
enum class Encoding : uint8_t {
  TypeWords,   // two 16-bit words (type code, model) <-> 2 integers
  Version,     // four bytes <-> 4 integers, see DecodeVersion
  None,        // a command: no data
  Fixed16_16,  // signed 16.16 fixed point <-> float
  Flags32,     // 32-bit flag word <-> 32 bytes, byte k = flag k
  Int32,       // 32-bit integer <-> integer
  IntPerByte,  // each data byte <-> one integer
  RawBytes,    // bytes as they are
  Flags16,     // 16-bit flag word <-> 16 bytes, byte k = bit k
};

// Which modules have the register.
enum class Availability : uint8_t {
  Always,
  UsageCounters,  // type 8: model 0 from firmware 2.0 on, and model 2
};

// What a write of the register accepts, after its data pointer (if any) is not null.
enum class Rule : uint8_t {
  None,
  ByteValues,  // each host integer 0 to 255
  IntRanges,   // low..high or low2..high2
  FloatRange,  // low..high inclusive; NaN refused
};

inline constexpr uint16_t kNoField = 0xFFFF;

struct RegisterInfo {
  uint8_t address = 0;
  const char* name = "";  // upper-case register name, as in the export names
  int length = 0;         // data bytes after the address byte
  Access access = Access::Read;
  Encoding encoding = Encoding::None;
  // Offsets in RegisterImage of the value, of its Received mark and of its Written (or,
  // for a command, Sent) mark; kNoField where there is none.
  uint16_t value = kNoField;
  uint16_t received = kNoField;
  uint16_t written = kNoField;
  uint8_t poll_order = 0;  // place in the polled read frame; 0: never polled
  Availability availability = Availability::Always;
  bool parameter = false;  // saved and restored by the parameter commands
  Rule rule = Rule::None;
  int32_t low = 0, high = 0, low2 = 0, high2 = 0;
  const char* argument = nullptr;  // the write export's data pointer, if it takes one
  const char* refusal = nullptr;   // why a value outside the rule is refused
  const char* form = "";           // the value's form, for people

  constexpr RegisterInfo Writes(uint16_t written_mark) const {
    RegisterInfo r = *this;
    r.access = Access::ReadWrite;
    r.written = written_mark;
    return r;
  }
  constexpr RegisterInfo Pointer(const char* name_of_argument) const {
    RegisterInfo r = *this;
    r.argument = name_of_argument;
    return r;
  }
  constexpr RegisterInfo Accepts(Rule accepted, const char* refused, int32_t a = 0, int32_t b = 0,
                                 int32_t c = 0, int32_t d = 0) const {
    RegisterInfo r = *this;
    r.rule = accepted;
    r.refusal = refused;
    r.low = a, r.high = b, r.low2 = c, r.high2 = d;
    return r;
  }
  constexpr RegisterInfo Polled(uint8_t order) const {
    RegisterInfo r = *this;
    r.poll_order = order;
    return r;
  }
  constexpr RegisterInfo Parameter() const {
    RegisterInfo r = *this;
    r.parameter = true;
    return r;
  }
  constexpr RegisterInfo Only(Availability rule_of_modules) const {
    RegisterInfo r = *this;
    r.availability = rule_of_modules;
    return r;
  }
};

namespace table_rows {

#define BRIVEX_FIELD(field) static_cast<uint16_t>(offsetof(RegisterImage, field))

constexpr RegisterInfo Readable(Register address, const char* name, int length, Encoding encoding,
                                uint16_t value, uint16_t received, const char* form) {
  RegisterInfo r;
  r.address = address;
  r.name = name;
  r.length = length;
  r.encoding = encoding;
  r.value = value;
  r.received = received;
  r.form = form;
  return r;
}

constexpr RegisterInfo Command(Register address, const char* name, uint16_t sent) {
  RegisterInfo r;
  r.address = address;
  r.name = name;
  r.access = Access::Command;
  r.written = sent;
  return r;
}

constexpr RegisterInfo AnalogInput(int k) {
  return Readable(static_cast<Register>(INPUTVOLTAGEVALUE0 + k), "INPUTVOLTAGEVALUE", 4,
                  Encoding::Fixed16_16,
                  static_cast<uint16_t>(BRIVEX_FIELD(INPUTVOLTAGEVALUE) + k * sizeof(float)),
                  static_cast<uint16_t>(BRIVEX_FIELD(INPUTVOLTAGEVALUEReceived) + k),
                  "analog input k (0-15) in volts: INPUTVOLTAGEVALUE[k]; alone: all sixteen")
      .Polled(4);
}

using E = Encoding;
using R = Rule;

// In address order. The analog inputs follow, one row each.
// clang-format off
inline constexpr RegisterInfo kNamedRegisters[] = {
    Readable(TYPE, "TYPE", 4, E::TypeWords, BRIVEX_FIELD(Type), BRIVEX_FIELD(TYPEReceived), "type code and model"),
    Readable(VERSION, "VERSION", 4, E::Version, BRIVEX_FIELD(VersionMajor), BRIVEX_FIELD(VERSIONReceived), "firmware major.minor"),
    Command(RESETCPU, "RESETCPU", BRIVEX_FIELD(RESETCPUSent)),
    Command(SAVEUSERPARAMETERS, "SAVEUSERPARAMETERS", BRIVEX_FIELD(SAVEUSERPARAMETERSSent)),
    Command(RESTOREUSERPARAMETERS, "RESTOREUSERPARAMETERS", BRIVEX_FIELD(RESTOREUSERPARAMETERSSent)),
    Command(RESTOREFACTORYPARAMETERS, "RESTOREFACTORYPARAMETERS", BRIVEX_FIELD(RESTOREFACTORYPARAMETERSSent)),
    Command(SAVEFACTORYPARAMETERS, "SAVEFACTORYPARAMETERS", BRIVEX_FIELD(SAVEFACTORYPARAMETERSSent)),
    Readable(VOLTAGE, "VOLTAGE", 4, E::Fixed16_16, BRIVEX_FIELD(VOLTAGE), BRIVEX_FIELD(VOLTAGEReceived), "supply voltage, volts").Polled(2),
    Readable(WARNINGS, "WARNINGS", 4, E::Flags32, BRIVEX_FIELD(WARNINGS), BRIVEX_FIELD(WARNINGSReceived), "warning flags on (0-31); write WARNINGS= to reset").Writes(BRIVEX_FIELD(WARNINGSWritten)).Polled(1),
    Readable(NBPOWERUP, "NBPOWERUP", 4, E::Int32, BRIVEX_FIELD(NBPOWERUP), BRIVEX_FIELD(NBPOWERUPReceived), "power-up count").Only(Availability::UsageCounters),
    Readable(TIMEINSERVICE, "TIMEINSERVICE", 4, E::Int32, BRIVEX_FIELD(TIMEINSERVICE), BRIVEX_FIELD(TIMEINSERVICEReceived), "time in service").Only(Availability::UsageCounters),
    Readable(COMOPTIONS, "COMOPTIONS", 4, E::Flags32, BRIVEX_FIELD(COMOPTIONS), BRIVEX_FIELD(COMOPTIONSReceived), "option flags on, e.g. 0,3 (0-31)").Writes(BRIVEX_FIELD(COMOPTIONSWritten)).Pointer("ComOpt").Parameter(),
    Readable(ETHERNETMAC, "ETHERNETMAC", 6, E::IntPerByte, BRIVEX_FIELD(ETHERNETMAC), BRIVEX_FIELD(ETHERNETMACReceived), "MAC address"),
    Readable(IPADDRESS, "IPADDRESS", 4, E::IntPerByte, BRIVEX_FIELD(IPADDRESS), BRIVEX_FIELD(IPADDRESSReceived), "dotted address").Writes(BRIVEX_FIELD(IPADDRESSWritten)).Pointer("IPAdd").Accepts(R::ByteValues, "Address IP not valid"),
    Readable(SUBNETMASK, "SUBNETMASK", 4, E::IntPerByte, BRIVEX_FIELD(SUBNETMASK), BRIVEX_FIELD(SUBNETMASKReceived), "dotted mask").Writes(BRIVEX_FIELD(SUBNETMASKWritten)).Pointer("SubnetMask").Accepts(R::ByteValues, "Subnet Mask not valid"),
    Readable(TCPTIMEOUT, "TCPTIMEOUT", 1, E::IntPerByte, BRIVEX_FIELD(TCPTIMEOUT), BRIVEX_FIELD(TCPTIMEOUTReceived), "0 to 255").Writes(BRIVEX_FIELD(TCPTIMEOUTWritten)).Accepts(R::IntRanges, "TCP TimeOut value not valid.", 0, 255, 0, 255).Parameter(),
    Readable(MODULENAME, "MODULENAME", 16, E::RawBytes, BRIVEX_FIELD(MODULENAME), BRIVEX_FIELD(MODULENAMEReceived), "text, at most 16 bytes").Writes(BRIVEX_FIELD(MODULENAMEWritten)).Pointer("Name").Parameter(),
    Readable(RS232CONFIG, "RS232CONFIG", 1, E::IntPerByte, BRIVEX_FIELD(RS232CONFIG), BRIVEX_FIELD(RS232CONFIGReceived), "0 to 7 or 128 to 135").Writes(BRIVEX_FIELD(RS232CONFIGWritten)).Accepts(R::IntRanges, "RS232 Config value not valid.", 0, 7, 128, 135).Parameter(),
    Readable(I2CSPD, "I2CSPD", 1, E::IntPerByte, BRIVEX_FIELD(I2CSPD), BRIVEX_FIELD(I2CSPDReceived), "24 or 99").Writes(BRIVEX_FIELD(I2CSPDWritten)).Accepts(R::IntRanges, "I2C Speed value not valid.", 24, 24, 99, 99).Parameter(),
    Readable(TCPCONNECTIONSOPENED, "TCPCONNECTIONSOPENED", 1, E::IntPerByte, BRIVEX_FIELD(TCPCONNECTIONSOPENED), BRIVEX_FIELD(TCPCONNECTIONSOPENEDReceived), "open TCP connections"),
    Readable(ANALOGINPUTSTHRESHOLD, "ANALOGINPUTSTHRESHOLD", 4, E::Fixed16_16, BRIVEX_FIELD(ANALOGINPUTSTHRESHOLD), BRIVEX_FIELD(ANALOGINPUTSTHRESHOLDReceived), "-12.0 to 12.0 volts").Writes(BRIVEX_FIELD(ANALOGINPUTSTHRESHOLDWritten)).Accepts(R::FloatRange, "Analog Value threshold value not valid.", -12, 12).Parameter(),
    Readable(OUTPUTS, "OUTPUTS", 2, E::Flags16, BRIVEX_FIELD(OUTPUTS), BRIVEX_FIELD(OUTPUTSReceived), "outputs on, e.g. 0,9 (0-15); OUTPUTS= for none").Writes(BRIVEX_FIELD(OUTPUTSWritten)).Pointer("Outputs").Parameter(),
    Readable(INPUTS, "INPUTS", 2, E::Flags16, BRIVEX_FIELD(INPUTS), BRIVEX_FIELD(INPUTSReceived), "inputs on (0-15)").Polled(3),
};
// clang-format on

#undef BRIVEX_FIELD

constexpr auto Build() {
  constexpr size_t kNamed = std::size(kNamedRegisters);
  std::array<RegisterInfo, kNamed + kAnalogInputs> rows{};
  for (size_t i = 0; i < kNamed; ++i) rows[i] = kNamedRegisters[i];
  for (int k = 0; k < kAnalogInputs; ++k) rows[kNamed + static_cast<size_t>(k)] = AnalogInput(k);
  return rows;
}

}  // namespace table_rows

// The register map, in address order; INPUTVOLTAGEVALUE appears once per input.
inline constexpr auto kRegisterTable = table_rows::Build();

constexpr bool AddressOrdered() {
  for (size_t i = 1; i < kRegisterTable.size(); ++i)
    if (kRegisterTable[i - 1].address >= kRegisterTable[i].address) return false;
  return kRegisterTable.back().address < kAddressCount;
}
static_assert(AddressOrdered(), "the table is in address order, below kAddressCount");

// The longest data of one register.
inline constexpr int kMaxDataLength = 16;
static_assert([] {
  for (const RegisterInfo& r : kRegisterTable)
    if (r.length > kMaxDataLength) return false;
  return true;
}());

// The addresses of the polled read frame, in its order (WARNINGS before VOLTAGE).
constexpr auto PolledAddresses() {
  constexpr size_t kCount = [] {
    size_t n = 0;
    for (const RegisterInfo& r : kRegisterTable) n += r.poll_order != 0;
    return n;
  }();
  std::array<uint8_t, kCount> order{};
  size_t n = 0;
  for (uint8_t place = 1; place < 255 && n < kCount; ++place)
    for (const RegisterInfo& r : kRegisterTable)
      if (r.poll_order == place) order[n++] = r.address;
  return order;
}
inline constexpr auto kPolledAddresses = PolledAddresses();

std::span<const RegisterInfo> RegisterMap();
// The entry of an address, or nullptr outside the map.
const RegisterInfo* FindRegister(int address);
// Data length of an address, or -1 outside the map.
int RegisterSize(int address);

// Whether a module of this identity has the register.
bool Available(const RegisterInfo& info, int32_t type, int32_t model, int32_t version_major);
// Bytes of the register's value in its host form.
int HostSize(const RegisterInfo& info);
// Whether a write may carry the value in host form at `host_value` (the rule alone; the
// pointer is not null).
bool ValueAccepted(const RegisterInfo& info, const void* host_value);

// The register's value and marks inside a record.
void* ValueIn(RegisterImage& image, const RegisterInfo& info);
const void* ValueIn(const RegisterImage& image, const RegisterInfo& info);
bool& MarkIn(RegisterImage& image, uint16_t mark);
bool MarkIn(const RegisterImage& image, uint16_t mark);

// The register's `length` wire bytes from its host value in `values`, and back.
void EncodeRegister(const RegisterInfo& info, const RegisterImage& values, uint8_t* out);
void DecodeRegister(const RegisterInfo& info, const uint8_t* in, RegisterImage& image);

}  // namespace wire
