// The module's registers as the tool names, parses and prints them, by the rows of the
// library's register table. Pure functions over the public RegisterImage record: nothing
// here calls the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "Commanagement/register_table.h"
#include "output.h"

namespace brivex_cli {

// A register is named by its address in the register table; so is a command.
using Reg = wire::Register;
using ModuleCommand = wire::Register;
using RegisterInfo = wire::RegisterInfo;

constexpr int kAnalogInputs = wire::kAnalogInputs;

// One readable register; `input` is the analog input (0 to 15) of INPUTVOLTAGEVALUE.
struct RegisterRef {
  Reg reg = Reg::TYPE;
  int input = -1;
  bool operator==(const RegisterRef&) const = default;
};

// The readable registers, in register-map order, the analog inputs as one entry.
const std::vector<RegisterInfo>& RegisterTable();
const RegisterInfo& Info(Reg reg);
// Takes a value when written (WARNINGS, which can only be reset, does not).
bool Writable(const RegisterInfo& info);
// May be polled by the repetitive sender.
bool Pollable(const RegisterInfo& info);

// Appends the registers named by `text` (any case): "OUTPUTS", "INPUTVOLTAGEVALUE[3]",
// "INPUTVOLTAGEVALUE3", or "INPUTVOLTAGEVALUE" alone for all sixteen inputs.
bool ParseRegisterName(std::string_view text, std::vector<RegisterRef>* out, std::string* error);
std::string RegisterName(RegisterRef ref);

// NBPOWERUP and TIMEINSERVICE exist from firmware 2 on the first model and on model 2.
bool CountersAvailable(int32_t type, int32_t model, int32_t version_major);
// Every readable register, in register-map order; the two counters only when available.
std::vector<RegisterRef> AllRegisters(bool with_counters);

bool Received(const RegisterImage& image, RegisterRef ref);
// Natural forms: lists of set flags ("0,9"), dotted addresses, decimals; the same forms
// `ParseWriteItem` accepts for the writable registers.
std::string ValueText(const RegisterImage& image, RegisterRef ref);
Json ValueJson(const RegisterImage& image, RegisterRef ref);
// "V" for the voltages, empty otherwise.
const char* Unit(RegisterRef ref);
// Flag lists (WARNINGS, COMOPTIONS, OUTPUTS, INPUTS): printed "none" when empty.
bool IsFlagList(RegisterRef ref);

// Value parsers, also used for command arguments.
bool ParseIndexList(std::string_view text, int count, uint8_t* flags, std::string* error);
bool ParseDotted(std::string_view text, int32_t out[4], std::string* error);
bool ParseMac(std::string_view text, int32_t out[6], std::string* error);
bool ParseInteger(std::string_view text, long min, long max, long* out, std::string* error);
bool ParseFloat(std::string_view text, float* out, std::string* error);

std::string FlagListText(const uint8_t* flags, int count);
std::string DottedText(const int32_t* parts, int count);
std::string MacText(const int32_t* bytes);
// A module name as text, the one form that the tool, its JSON and the Python package
// show and accept: the bytes up to the trailing zeros; printable ASCII and valid UTF-8
// characters as they are; every other byte (a stray or cut UTF-8 byte, a control
// character, '\' itself) as a \xNN escape. Writing takes the same text back.
std::string NameText(const uint8_t* bytes, size_t count);

// One item of `brivex write`: a register value, the warnings reset, or a command.
struct WriteItem {
  enum class Kind : uint8_t { Register, ResetWarnings, Command };
  Kind kind = Kind::Register;
  Reg reg = Reg::OUTPUTS;
  ModuleCommand command = ModuleCommand::RESETCPU;
  std::array<uint8_t, 32> flags{};   // COMOPTIONS (32), OUTPUTS (16)
  std::array<int32_t, 4> address{};  // IPADDRESS, SUBNETMASK
  int32_t integer = 0;               // TCPTIMEOUT, RS232CONFIG, I2CSPD
  float real = 0;                    // ANALOGINPUTSTHRESHOLD
  std::array<char, 16> name{};       // MODULENAME, zero padded
  std::string label;                 // register or command name for messages
  std::string value_text;            // the value as given, normalised
};

// "OUTPUTS=0,9", "WARNINGS=" (reset), "RESETCPU", "SAVEUSERPARAMETERS", ...
// Values are checked against the module's ranges here, before any library call.
bool ParseWriteItem(std::string_view text, WriteItem* out, std::string* error);
// The Written / Sent mark of the item in the image of the exchange that carried it.
bool WriteConfirmed(const RegisterImage& image, const WriteItem& item);
// The value the item writes, in the JSON form `ValueJson` gives the register when read;
// true for a command.
Json WrittenJson(const WriteItem& item);
// The item's value in the host form the record holds it in, at the register's field.
RegisterImage WrittenValues(const WriteItem& item);

// The library puts every command of a request ahead of its register writes, whatever the
// order they were marked in. To keep the order the user gave, the items travel in runs:
// consecutive register writes (the warnings reset among them) share one request, and each
// command has a request of its own. Returns [begin, end) index pairs, in order.
std::vector<std::pair<size_t, size_t>> WriteRuns(const std::vector<WriteItem>& items);

}  // namespace brivex_cli
