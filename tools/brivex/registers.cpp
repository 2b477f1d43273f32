#include "registers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brivex_cli {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Volts as a JSON number that prints the same digits as the text form.
Json VoltsJson(float value) {
  return Json(std::stod(FloatText(value)));
}

Json FlagListJson(const uint8_t* flags, int count) {
  Json list = Json::MakeArray();
  for (int k = 0; k < count; ++k)
    if (flags[k]) list.Push(k);
  return list;
}

struct CommandName {
  const char* name;
  const char* alias;
  ModuleCommand command;
};

constexpr CommandName kCommands[] = {
    {"RESETCPU", "RESET", ModuleCommand::RESETCPU},
    {"SAVEUSERPARAMETERS", "SAVE-USER", ModuleCommand::SAVEUSERPARAMETERS},
    {"RESTOREUSERPARAMETERS", "RESTORE-USER", ModuleCommand::RESTOREUSERPARAMETERS},
    {"RESTOREFACTORYPARAMETERS", "RESTORE-FACTORY", ModuleCommand::RESTOREFACTORYPARAMETERS},
    {"SAVEFACTORYPARAMETERS", "SAVE-FACTORY", ModuleCommand::SAVEFACTORYPARAMETERS},
};

}  // namespace

const std::vector<RegisterInfo>& RegisterTable() {
  static const std::vector<RegisterInfo> table = {
      {Reg::TYPE, "TYPE", false, false, "type code and model"},
      {Reg::VERSION, "VERSION", false, false, "firmware major.minor"},
      {Reg::VOLTAGE, "VOLTAGE", false, true, "supply voltage, volts"},
      {Reg::WARNINGS, "WARNINGS", false, true, "warning flags on (0-31); write WARNINGS= to reset"},
      {Reg::NBPOWERUP, "NBPOWERUP", false, false, "power-up count"},
      {Reg::TIMEINSERVICE, "TIMEINSERVICE", false, false, "time in service"},
      {Reg::COMOPTIONS, "COMOPTIONS", true, false, "option flags on, e.g. 0,3 (0-31)"},
      {Reg::ETHERNETMAC, "ETHERNETMAC", false, false, "MAC address"},
      {Reg::IPADDRESS, "IPADDRESS", true, false, "dotted address"},
      {Reg::SUBNETMASK, "SUBNETMASK", true, false, "dotted mask"},
      {Reg::TCPTIMEOUT, "TCPTIMEOUT", true, false, "0 to 255"},
      {Reg::MODULENAME, "MODULENAME", true, false, "text, at most 16 bytes"},
      {Reg::RS232CONFIG, "RS232CONFIG", true, false, "0 to 7 or 128 to 135"},
      {Reg::I2CSPD, "I2CSPD", true, false, "24 or 99"},
      {Reg::TCPCONNECTIONSOPENED, "TCPCONNECTIONSOPENED", false, false, "open TCP connections"},
      {Reg::ANALOGINPUTSTHRESHOLD, "ANALOGINPUTSTHRESHOLD", true, false, "-12.0 to 12.0 volts"},
      {Reg::OUTPUTS, "OUTPUTS", true, false, "outputs on, e.g. 0,9 (0-15); OUTPUTS= for none"},
      {Reg::INPUTS, "INPUTS", false, true, "inputs on (0-15)"},
      {Reg::INPUTVOLTAGEVALUE, "INPUTVOLTAGEVALUE", false, true,
       "analog input k (0-15) in volts: INPUTVOLTAGEVALUE[k]; alone: all sixteen"},
  };
  return table;
}

const RegisterInfo& Info(Reg reg) {
  return RegisterTable()[static_cast<size_t>(reg)];
}

bool ParseRegisterName(std::string_view text, std::vector<RegisterRef>* out, std::string* error) {
  std::string name = Upper(text);
  constexpr std::string_view kAnalog = "INPUTVOLTAGEVALUE";
  if (name.starts_with(kAnalog)) {
    std::string_view rest = std::string_view(name).substr(kAnalog.size());
    if (rest.empty()) {
      for (int k = 0; k < kAnalogInputs; ++k) out->push_back({Reg::INPUTVOLTAGEVALUE, k});
      return true;
    }
    if (rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
    long input = 0;
    if (!AllDigits(rest) || !ParseInteger(rest, 0, kAnalogInputs - 1, &input, error)) {
      *error = "unknown register '" + std::string(text) +
               "': the analog inputs are INPUTVOLTAGEVALUE[0] to INPUTVOLTAGEVALUE[15]";
      return false;
    }
    out->push_back({Reg::INPUTVOLTAGEVALUE, static_cast<int>(input)});
    return true;
  }
  for (const RegisterInfo& info : RegisterTable()) {
    if (info.reg != Reg::INPUTVOLTAGEVALUE && name == info.name) {
      out->push_back({info.reg, -1});
      return true;
    }
  }
  *error = "unknown register '" + std::string(text) + "' (see brivex read --help)";
  return false;
}

std::string RegisterName(RegisterRef ref) {
  if (ref.reg == Reg::INPUTVOLTAGEVALUE)
    return "INPUTVOLTAGEVALUE[" + std::to_string(ref.input) + "]";
  return Info(ref.reg).name;
}

bool CountersAvailable(int32_t type, int32_t model, int32_t version_major) {
  return type == 8 && ((model == 0 && version_major >= 2) || model == 2);
}

std::vector<RegisterRef> AllRegisters(bool with_counters) {
  std::vector<RegisterRef> refs;
  for (const RegisterInfo& info : RegisterTable()) {
    if (!with_counters && (info.reg == Reg::NBPOWERUP || info.reg == Reg::TIMEINSERVICE)) continue;
    if (info.reg == Reg::INPUTVOLTAGEVALUE) {
      for (int k = 0; k < kAnalogInputs; ++k) refs.push_back({info.reg, k});
    } else {
      refs.push_back({info.reg, -1});
    }
  }
  return refs;
}

bool Received(const RegisterImage& r, RegisterRef ref) {
  switch (ref.reg) {
    case Reg::TYPE:
      return r.TYPEReceived;
    case Reg::VERSION:
      return r.VERSIONReceived;
    case Reg::VOLTAGE:
      return r.VOLTAGEReceived;
    case Reg::WARNINGS:
      return r.WARNINGSReceived;
    case Reg::NBPOWERUP:
      return r.NBPOWERUPReceived;
    case Reg::TIMEINSERVICE:
      return r.TIMEINSERVICEReceived;
    case Reg::COMOPTIONS:
      return r.COMOPTIONSReceived;
    case Reg::ETHERNETMAC:
      return r.ETHERNETMACReceived;
    case Reg::IPADDRESS:
      return r.IPADDRESSReceived;
    case Reg::SUBNETMASK:
      return r.SUBNETMASKReceived;
    case Reg::TCPTIMEOUT:
      return r.TCPTIMEOUTReceived;
    case Reg::MODULENAME:
      return r.MODULENAMEReceived;
    case Reg::RS232CONFIG:
      return r.RS232CONFIGReceived;
    case Reg::I2CSPD:
      return r.I2CSPDReceived;
    case Reg::TCPCONNECTIONSOPENED:
      return r.TCPCONNECTIONSOPENEDReceived;
    case Reg::ANALOGINPUTSTHRESHOLD:
      return r.ANALOGINPUTSTHRESHOLDReceived;
    case Reg::OUTPUTS:
      return r.OUTPUTSReceived;
    case Reg::INPUTS:
      return r.INPUTSReceived;
    case Reg::INPUTVOLTAGEVALUE:
      return r.INPUTVOLTAGEVALUEReceived[ref.input];
  }
  return false;
}

std::string ValueText(const RegisterImage& r, RegisterRef ref) {
  switch (ref.reg) {
    case Reg::TYPE: {
      std::string text = "type " + std::to_string(r.Type) + ", model " + std::to_string(r.Model);
      if (r.Type == 8 && r.Model == 0) text += " (Brivex)";
      if (r.Type == 8 && r.Model == 2) text += " (Brivex 2)";
      return text;
    }
    case Reg::VERSION: {
      std::string text = std::to_string(r.VersionMajor) + "." + std::to_string(r.VersionMinor);
      if (r.VersionByte0 || r.VersionByte1)
        text += " (" + std::to_string(r.VersionByte0) + "." + std::to_string(r.VersionByte1) + ")";
      return text;
    }
    case Reg::VOLTAGE:
      return FloatText(r.VOLTAGE);
    case Reg::WARNINGS:
      return FlagListText(r.WARNINGS, 32);
    case Reg::NBPOWERUP:
      return std::to_string(r.NBPOWERUP);
    case Reg::TIMEINSERVICE:
      return std::to_string(r.TIMEINSERVICE);
    case Reg::COMOPTIONS:
      return FlagListText(r.COMOPTIONS, 32);
    case Reg::ETHERNETMAC:
      return MacText(r.ETHERNETMAC);
    case Reg::IPADDRESS:
      return DottedText(r.IPADDRESS, 4);
    case Reg::SUBNETMASK:
      return DottedText(r.SUBNETMASK, 4);
    case Reg::TCPTIMEOUT:
      return std::to_string(r.TCPTIMEOUT);
    case Reg::MODULENAME:
      return NameText(r.MODULENAME, sizeof(r.MODULENAME));
    case Reg::RS232CONFIG:
      return std::to_string(r.RS232CONFIG);
    case Reg::I2CSPD:
      return std::to_string(r.I2CSPD);
    case Reg::TCPCONNECTIONSOPENED:
      return std::to_string(r.TCPCONNECTIONSOPENED);
    case Reg::ANALOGINPUTSTHRESHOLD:
      return FloatText(r.ANALOGINPUTSTHRESHOLD);
    case Reg::OUTPUTS:
      return FlagListText(r.OUTPUTS, 16);
    case Reg::INPUTS:
      return FlagListText(r.INPUTS, 16);
    case Reg::INPUTVOLTAGEVALUE:
      return FloatText(r.INPUTVOLTAGEVALUE[ref.input]);
  }
  return {};
}

Json ValueJson(const RegisterImage& r, RegisterRef ref) {
  switch (ref.reg) {
    case Reg::TYPE:
      return Json::MakeObject().Set("type", r.Type).Set("model", r.Model);
    case Reg::VERSION:
      return Json::MakeObject()
          .Set("major", r.VersionMajor)
          .Set("minor", r.VersionMinor)
          .Set("byte0", r.VersionByte0)
          .Set("byte1", r.VersionByte1);
    case Reg::VOLTAGE:
      return VoltsJson(r.VOLTAGE);
    case Reg::WARNINGS:
      return FlagListJson(r.WARNINGS, 32);
    case Reg::NBPOWERUP:
      return Json(r.NBPOWERUP);
    case Reg::TIMEINSERVICE:
      return Json(r.TIMEINSERVICE);
    case Reg::COMOPTIONS:
      return FlagListJson(r.COMOPTIONS, 32);
    case Reg::ETHERNETMAC:
      return Json(MacText(r.ETHERNETMAC));
    case Reg::IPADDRESS:
      return Json(DottedText(r.IPADDRESS, 4));
    case Reg::SUBNETMASK:
      return Json(DottedText(r.SUBNETMASK, 4));
    case Reg::TCPTIMEOUT:
      return Json(r.TCPTIMEOUT);
    case Reg::MODULENAME: {
      // Raw bytes up to the trailing zeros; JsonString escapes what is not printable.
      size_t n = sizeof(r.MODULENAME);
      while (n > 0 && r.MODULENAME[n - 1] == 0) --n;
      return Json(std::string(reinterpret_cast<const char*>(r.MODULENAME), n));
    }
    case Reg::RS232CONFIG:
      return Json(r.RS232CONFIG);
    case Reg::I2CSPD:
      return Json(r.I2CSPD);
    case Reg::TCPCONNECTIONSOPENED:
      return Json(r.TCPCONNECTIONSOPENED);
    case Reg::ANALOGINPUTSTHRESHOLD:
      return VoltsJson(r.ANALOGINPUTSTHRESHOLD);
    case Reg::OUTPUTS:
      return FlagListJson(r.OUTPUTS, 16);
    case Reg::INPUTS:
      return FlagListJson(r.INPUTS, 16);
    case Reg::INPUTVOLTAGEVALUE:
      return VoltsJson(r.INPUTVOLTAGEVALUE[ref.input]);
  }
  return {};
}

const char* Unit(RegisterRef ref) {
  switch (ref.reg) {
    case Reg::VOLTAGE:
    case Reg::ANALOGINPUTSTHRESHOLD:
    case Reg::INPUTVOLTAGEVALUE:
      return "V";
    default:
      return "";
  }
}

bool ParseInteger(std::string_view text, long min, long max, long* out, std::string* error) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    *error = "'" + std::string(text) + "' is not a whole number";
    return false;
  }
  if (value < min || value > max) {
    *error = std::string(text) + " is out of range " + std::to_string(min) + " to " +
             std::to_string(max);
    return false;
  }
  *out = value;
  return true;
}

bool ParseFloat(std::string_view text, float* out, std::string* error) {
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    *error = "'" + std::string(text) + "' is not a decimal number";
    return false;
  }
  *out = value;
  return true;
}

bool ParseIndexList(std::string_view text, int count, uint8_t* flags, std::string* error) {
  std::fill(flags, flags + count, uint8_t{0});
  if (text.empty()) return true;  // none on
  for (size_t start = 0; start <= text.size();) {
    size_t comma = std::min(text.find(',', start), text.size());
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) {
      *error = "empty item in the list '" + std::string(text) + "'";
      return false;
    }
    // "a-b" is a range.
    size_t dash = item.find('-', 1);
    bool digits = std::all_of(item.begin(), item.end(), [](char c) {
      return c == '-' || std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!digits || item.front() == '-' || item.back() == '-' ||
        std::count(item.begin(), item.end(), '-') > 1) {
      *error = "'" + std::string(item) + "' is neither a number nor a range like 2-5";
      return false;
    }
    long first = 0, last = 0;
    if (!ParseInteger(item.substr(0, dash), 0, count - 1, &first, error)) return false;
    last = first;
    if (dash != std::string_view::npos &&
        !ParseInteger(item.substr(dash + 1), first, count - 1, &last, error))
      return false;
    for (long k = first; k <= last; ++k) flags[k] = 1;
  }
  return true;
}

bool ParseDotted(std::string_view text, int32_t out[4], std::string* error) {
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    long value = 0;
    if ((i < 3) == (dot == std::string_view::npos) || !AllDigits(part) ||
        !ParseInteger(part, 0, 255, &value, error)) {
      *error = "'" + std::string(text) + "' is not a dotted address (four numbers 0 to 255)";
      return false;
    }
    out[i] = static_cast<int32_t>(value);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return true;
}

bool ParseMac(std::string_view text, int32_t out[6], std::string* error) {
  bool ok = text.size() == 17;
  for (int i = 0; ok && i < 6; ++i) {
    std::string_view pair = text.substr(static_cast<size_t>(i) * 3, 2);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + 2, value, 16);
    ok = ec == std::errc() && end == pair.data() + 2;
    if (i < 5) ok = ok && (text[i * 3 + 2] == ':' || text[i * 3 + 2] == '-');
    out[i] = static_cast<int32_t>(value);
  }
  if (!ok) *error = "'" + std::string(text) + "' is not a MAC address (like 00:11:22:33:44:55)";
  return ok;
}

std::string FlagListText(const uint8_t* flags, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) {
    if (!flags[k]) continue;
    if (!text.empty()) text += ',';
    text += std::to_string(k);
  }
  return text;
}

std::string DottedText(const int32_t* parts, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += '.';
    text += std::to_string(parts[i]);
  }
  return text;
}

std::string MacText(const int32_t* bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0] & 0xff,
                bytes[1] & 0xff, bytes[2] & 0xff, bytes[3] & 0xff, bytes[4] & 0xff,
                bytes[5] & 0xff);
  return text;
}

std::string NameText(const uint8_t* bytes, size_t count) {
  while (count > 0 && bytes[count - 1] == 0) --count;
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      text += static_cast<char>(b);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", b);
      text += escape;
    }
  }
  return text;
}

namespace {

// The reverse of NameText: \xNN escapes, the rest byte for byte, at most 16 bytes.
bool ParseName(std::string_view text, std::array<char, 16>* name, std::string* error) {
  name->fill(0);
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    if (n == name->size()) {
      *error = "at most 16 bytes";
      return false;
    }
    if (text[i] == '\\') {
      unsigned value = 0;
      auto [end, ec] = text.size() >= i + 4 && text[i + 1] == 'x'
                           ? std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16)
                           : std::from_chars_result{nullptr, std::errc::invalid_argument};
      if (ec != std::errc() || end != text.data() + i + 4) {
        *error = "a backslash starts an escape \\xNN (write \\x5c for a backslash)";
        return false;
      }
      (*name)[n] = static_cast<char>(value);
      i += 4;
    } else {
      (*name)[n] = text[i++];
    }
  }
  return true;
}

}  // namespace

bool ParseWriteItem(std::string_view text, WriteItem* out, std::string* error) {
  *out = WriteItem{};
  size_t equals = text.find('=');
  std::string name = Upper(text.substr(0, equals));
  if (equals == std::string_view::npos) {
    for (const CommandName& command : kCommands) {
      if (name == command.name || name == command.alias) {
        out->kind = WriteItem::Kind::Command;
        out->command = command.command;
        out->label = command.name;
        return true;
      }
    }
    if (name == "RESET-WARNINGS") {
      out->kind = WriteItem::Kind::ResetWarnings;
      out->label = "WARNINGS";
      return true;
    }
    *error = "'" + std::string(text) +
             "' is neither REGISTER=VALUE nor a command (RESETCPU, SAVEUSERPARAMETERS, "
             "RESTOREUSERPARAMETERS, RESTOREFACTORYPARAMETERS, SAVEFACTORYPARAMETERS)";
    return false;
  }
  std::string_view value = text.substr(equals + 1);
  std::vector<RegisterRef> refs;
  if (!ParseRegisterName(name, &refs, error)) return false;
  const RegisterInfo& info = Info(refs.front().reg);
  out->reg = info.reg;
  out->label = info.name;
  std::string why;
  bool ok = true;
  long integer = 0;
  switch (info.reg) {
    case Reg::WARNINGS:
      // The module only lets the host clear the warnings.
      if (!value.empty()) {
        *error = "WARNINGS can only be reset: write WARNINGS= (no flags)";
        return false;
      }
      out->kind = WriteItem::Kind::ResetWarnings;
      break;
    case Reg::COMOPTIONS:
      ok = ParseIndexList(value, 32, out->flags.data(), &why);
      if (ok) out->value_text = FlagListText(out->flags.data(), 32);
      break;
    case Reg::OUTPUTS:
      ok = ParseIndexList(value, 16, out->flags.data(), &why);
      if (ok) out->value_text = FlagListText(out->flags.data(), 16);
      break;
    case Reg::IPADDRESS:
    case Reg::SUBNETMASK:
      ok = ParseDotted(value, out->address.data(), &why);
      if (ok) out->value_text = DottedText(out->address.data(), 4);
      break;
    case Reg::TCPTIMEOUT:
      ok = ParseInteger(value, 0, 255, &integer, &why);
      break;
    case Reg::RS232CONFIG:
      ok = ParseInteger(value, 0, 135, &integer, &why);
      if (ok && integer >= 8 && integer <= 127) {
        ok = false;
        why = std::string(value) + " is not 0 to 7 or 128 to 135";
      }
      break;
    case Reg::I2CSPD:
      ok = ParseInteger(value, 0, 255, &integer, &why);
      if (ok && integer != 24 && integer != 99) {
        ok = false;
        why = std::string(value) + " is neither 24 nor 99";
      }
      break;
    case Reg::ANALOGINPUTSTHRESHOLD:
      ok = ParseFloat(value, &out->real, &why);
      if (ok && !(out->real >= -12.0f && out->real <= 12.0f)) {
        ok = false;
        why = std::string(value) + " is out of range -12.0 to 12.0";
      }
      if (ok) out->value_text = FloatText(out->real);
      break;
    case Reg::MODULENAME:
      ok = ParseName(value, &out->name, &why);
      if (ok)
        out->value_text =
            NameText(reinterpret_cast<const uint8_t*>(out->name.data()), out->name.size());
      break;
    default:
      *error = std::string(info.name) + " is read-only";
      return false;
  }
  if (!ok) {
    *error = std::string(info.name) + ": " + why;
    return false;
  }
  if (info.reg == Reg::TCPTIMEOUT || info.reg == Reg::RS232CONFIG || info.reg == Reg::I2CSPD) {
    out->integer = static_cast<int32_t>(integer);
    out->value_text = std::to_string(integer);
  }
  return true;
}

bool WriteConfirmed(const RegisterImage& r, const WriteItem& item) {
  switch (item.kind) {
    case WriteItem::Kind::ResetWarnings:
      return r.WARNINGSWritten;
    case WriteItem::Kind::Command:
      switch (item.command) {
        case ModuleCommand::RESETCPU:
          return r.RESETCPUSent;
        case ModuleCommand::SAVEUSERPARAMETERS:
          return r.SAVEUSERPARAMETERSSent;
        case ModuleCommand::RESTOREUSERPARAMETERS:
          return r.RESTOREUSERPARAMETERSSent;
        case ModuleCommand::RESTOREFACTORYPARAMETERS:
          return r.RESTOREFACTORYPARAMETERSSent;
        case ModuleCommand::SAVEFACTORYPARAMETERS:
          return r.SAVEFACTORYPARAMETERSSent;
      }
      return false;
    case WriteItem::Kind::Register:
      switch (item.reg) {
        case Reg::COMOPTIONS:
          return r.COMOPTIONSWritten;
        case Reg::IPADDRESS:
          return r.IPADDRESSWritten;
        case Reg::SUBNETMASK:
          return r.SUBNETMASKWritten;
        case Reg::TCPTIMEOUT:
          return r.TCPTIMEOUTWritten;
        case Reg::MODULENAME:
          return r.MODULENAMEWritten;
        case Reg::RS232CONFIG:
          return r.RS232CONFIGWritten;
        case Reg::I2CSPD:
          return r.I2CSPDWritten;
        case Reg::ANALOGINPUTSTHRESHOLD:
          return r.ANALOGINPUTSTHRESHOLDWritten;
        case Reg::OUTPUTS:
          return r.OUTPUTSWritten;
        default:
          return false;
      }
  }
  return false;
}

Json WrittenJson(const WriteItem& item) {
  if (item.kind == WriteItem::Kind::Command) return Json(true);
  RegisterImage r{};
  if (item.kind == WriteItem::Kind::ResetWarnings) return ValueJson(r, {Reg::WARNINGS, -1});
  switch (item.reg) {
    case Reg::COMOPTIONS:
      std::copy_n(item.flags.begin(), 32, r.COMOPTIONS);
      break;
    case Reg::OUTPUTS:
      std::copy_n(item.flags.begin(), 16, r.OUTPUTS);
      break;
    case Reg::IPADDRESS:
      std::copy_n(item.address.begin(), 4, r.IPADDRESS);
      break;
    case Reg::SUBNETMASK:
      std::copy_n(item.address.begin(), 4, r.SUBNETMASK);
      break;
    case Reg::TCPTIMEOUT:
      r.TCPTIMEOUT = item.integer;
      break;
    case Reg::RS232CONFIG:
      r.RS232CONFIG = item.integer;
      break;
    case Reg::I2CSPD:
      r.I2CSPD = item.integer;
      break;
    case Reg::ANALOGINPUTSTHRESHOLD:
      r.ANALOGINPUTSTHRESHOLD = item.real;
      break;
    case Reg::MODULENAME:
      std::memcpy(r.MODULENAME, item.name.data(), sizeof(r.MODULENAME));
      break;
    default:
      return Json(item.value_text);  // no other register is writable
  }
  return ValueJson(r, {item.reg, -1});
}

std::vector<std::pair<size_t, size_t>> WriteRuns(const std::vector<WriteItem>& items) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t begin = 0; begin < items.size();) {
    size_t end = begin + 1;
    if (items[begin].kind != WriteItem::Kind::Command)
      while (end < items.size() && items[end].kind != WriteItem::Kind::Command) ++end;
    runs.emplace_back(begin, end);
    begin = end;
  }
  return runs;
}

}  // namespace brivex_cli
