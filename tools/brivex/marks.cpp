/*
 * Maps registers and commands to the library's C functions through three constant tables, grouped
 * by function signature. MarkRead, MarkRepetitive and MarkWrite look up the entry with Find and
 * call its pointer with the connection id. INPUTVOLTAGEVALUE stands outside the tables because its
 * function also takes an input number. A false result means either that no suitable function is
 * listed or that the function itself returned false.
 */
#include "marks.h"

#include <algorithm>
#include <iterator>

namespace brivex_cli {
namespace {

// Where the tool meets the C interface: the export of each register and command.
struct PlainExport {
  Reg reg;
  bool (*mark)(ComID);
};
// The flag passed first selects repetitive reading: MarkRead passes false, MarkRepetitive true.
struct PolledExport {
  Reg reg;
  bool (*mark)(bool, ComID);
};
// A write export, by the form of its argument.
struct WriteExport {
  // An entry sets one of the pointers below and leaves the others null; CallWrite picks the form
  // by finding the one that is set.
  Reg reg;
  bool (*bytes)(const uint8_t*, ComID) = nullptr;
  bool (*integers)(const int32_t*, ComID) = nullptr;
  bool (*integer)(int32_t, ComID) = nullptr;
  bool (*real)(float, ComID) = nullptr;
  bool (*text)(const char*, ComID) = nullptr;
};

// The reads without a repetitive argument, and the commands.
constexpr PlainExport kPlainExports[] = {
    {Reg::TYPE, _Brivex_Read_TYPE},
    {Reg::VERSION, _Brivex_Read_VERSION},
    {Reg::NBPOWERUP, _Brivex_Read_NBPOWERUP},
    {Reg::TIMEINSERVICE, _Brivex_Read_TIMEINSERVICE},
    {Reg::COMOPTIONS, _Brivex_Read_COMOPTIONS},
    {Reg::ETHERNETMAC, _Brivex_Read_ETHERNETMAC},
    {Reg::IPADDRESS, _Brivex_Read_IPADDRESS},
    {Reg::SUBNETMASK, _Brivex_Read_SUBNETMASK},
    {Reg::TCPTIMEOUT, _Brivex_Read_TCPTIMEOUT},
    {Reg::MODULENAME, _Brivex_Read_MODULENAME},
    {Reg::RS232CONFIG, _Brivex_Read_RS232CONFIG},
    {Reg::I2CSPD, _Brivex_Read_I2CSPD},
    {Reg::TCPCONNECTIONSOPENED, _Brivex_Read_TCPCONNECTIONSOPENED},
    {Reg::ANALOGINPUTSTHRESHOLD, _Brivex_Read_ANALOGINPUTSTHRESHOLD},
    {Reg::OUTPUTS, _Brivex_Read_OUTPUTS},
    {Reg::RESETCPU, _Brivex_Write_RESETCPU},
    {Reg::SAVEUSERPARAMETERS, _Brivex_Write_SAVEUSERPARAMETERS},
    {Reg::RESTOREUSERPARAMETERS, _Brivex_Write_RESTOREUSERPARAMETERS},
    {Reg::RESTOREFACTORYPARAMETERS, _Brivex_Write_RESTOREFACTORYPARAMETERS},
    {Reg::SAVEFACTORYPARAMETERS, _Brivex_Write_SAVEFACTORYPARAMETERS}};

// Besides INPUTVOLTAGEVALUE, these are the registers that can be polled; one listed only among the
// plain exports is refused by MarkRepetitive.
constexpr PolledExport kPolledExports[] = {{Reg::VOLTAGE, _Brivex_Read_VOLTAGE},
                                           {Reg::WARNINGS, _Brivex_Read_WARNINGS},
                                           {Reg::INPUTS, _Brivex_Read_INPUTS}};

// The chosen member must agree with the type stored at the register's field, because CallWrite
// casts an untyped pointer to it and the compiler cannot check the match.
constexpr WriteExport kWriteExports[] = {
    {.reg = Reg::COMOPTIONS, .bytes = _Brivex_Write_COMOPTIONS},
    {.reg = Reg::IPADDRESS, .integers = _Brivex_Write_IPADDRESS},
    {.reg = Reg::SUBNETMASK, .integers = _Brivex_Write_SUBNETMASK},
    {.reg = Reg::TCPTIMEOUT, .integer = _Brivex_Write_TCPTIMEOUT},
    {.reg = Reg::MODULENAME, .text = _Brivex_Write_MODULENAME},
    {.reg = Reg::RS232CONFIG, .integer = _Brivex_Write_RS232CONFIG},
    {.reg = Reg::I2CSPD, .integer = _Brivex_Write_I2CSPD},
    {.reg = Reg::ANALOGINPUTSTHRESHOLD, .real = _Brivex_Write_ANALOGINPUTSTHRESHOLD},
    {.reg = Reg::OUTPUTS, .bytes = _Brivex_Write_OUTPUTS}};

// Calls the export with the value held at the register's field of `values`.
bool CallWrite(const WriteExport& e, const RegisterImage& values, ComID id) {
  // The pointer leads into `values`, so that image must live until the export returns.
  // FindRegister's result is dereferenced unchecked, so the table may list only registers it
  // knows.
  const void* value = wire::ValueIn(values, *wire::FindRegister(e.reg));
  if (e.bytes) return e.bytes(static_cast<const uint8_t*>(value), id);
  if (e.integers) return e.integers(static_cast<const int32_t*>(value), id);
  if (e.text) return e.text(static_cast<const char*>(value), id);
  if (e.integer) return e.integer(*static_cast<const int32_t*>(value), id);
  // The last form left; an entry with no pointer set gives false instead of a call through null.
  return e.real != nullptr && e.real(*static_cast<const float*>(value), id);
}

template <typename Export, size_t N>
const Export* Find(const Export (&exports)[N], int address) {
  // A linear search is enough for tables this short, and they need no particular order.
  const Export* found = std::find_if(std::begin(exports), std::end(exports),
                                     [&](const Export& e) { return e.reg == address; });
  return found == std::end(exports) ? nullptr : found;
}

}  // namespace

// Marks a single read: the polled table is tried first with the flag off, then the plain one.
bool MarkRead(RegisterRef ref, ComID id) {
  if (ref.reg == Reg::INPUTVOLTAGEVALUE)
    return _Brivex_Read_INPUTVOLTAGEVALUE(ref.input, false, id);
  if (const PolledExport* e = Find(kPolledExports, ref.reg)) return e->mark(false, id);
  const PlainExport* e = Find(kPlainExports, ref.reg);
  return e != nullptr && e->mark(id);
}

// Does not fall back to the plain exports, since their functions have no way to ask for
// repetition.
bool MarkRepetitive(RegisterRef ref, ComID id) {
  if (ref.reg == Reg::INPUTVOLTAGEVALUE) return _Brivex_Read_INPUTVOLTAGEVALUE(ref.input, true, id);
  const PolledExport* e = Find(kPolledExports, ref.reg);
  return e != nullptr && e->mark(true, id);
}

bool MarkWrite(const WriteItem& item, ComID id) {
  switch (item.kind) {
    case WriteItem::Kind::ResetWarnings:
      return _Brivex_Reset_WARNINGS(id);
    case WriteItem::Kind::Command: {
      // Commands share the table of plain reads because their functions have the same signature.
      const PlainExport* e = Find(kPlainExports, item.command);
      return e != nullptr && e->mark(id);
    }
    case WriteItem::Kind::Register: {
      const WriteExport* e = Find(kWriteExports, item.reg);
      return e != nullptr && CallWrite(*e, WrittenValues(item), id);
    }
  }
  // Reached only if `kind` holds none of the listed values.
  return false;
}

}  // namespace brivex_cli
