/*
 * Converts between register names, user text and the RegisterImage record, guided by the rows of
 * the library's register table. FormOf reduces a row's encoding to a printing shape, and
 * ValueText, ValueJson, ParseWriteItem and WrittenValues each switch on that shape, so a new shape
 * has to be considered in the four of them. On the write path, ParseWriteItem fills a WriteItem,
 * WriteRuns splits the items into requests, and WriteConfirmed looks up an item's mark in an
 * image. Parsers return false and put a message in *error; their outputs may be partly filled by
 * then. The only shared state is the table RegisterTable builds once.
 */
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
  // Widening the float directly would expose its binary error, 0.1f printing as
  // 0.10000000149011612; going through the shortest text gives the double nearest 0.1.
  return Json(std::stod(FloatText(value)));
}

Json FlagListJson(const uint8_t* flags, int count) {
  Json list = Json::MakeArray();
  for (int k = 0; k < count; ++k)
    if (flags[k]) list.Push(k);
  return list;
}

// Short names the tool also accepts for the commands.
struct CommandAlias {
  const char* alias;
  ModuleCommand command;
};

// Aliases must be upper case, since ParseWriteItem upper-cases the name before ParseCommand
// compares it.
constexpr CommandAlias kCommandAliases[] = {
    {"RESET", wire::RESETCPU},
    {"SAVE-USER", wire::SAVEUSERPARAMETERS},
    {"RESTORE-USER", wire::RESTOREUSERPARAMETERS},
    {"RESTORE-FACTORY", wire::RESTOREFACTORYPARAMETERS},
    {"SAVE-FACTORY", wire::SAVEFACTORYPARAMETERS},
};

// A ref with no input carries -1, which counts as offset 0. Analog input 3 lies three addresses
// after INPUTVOLTAGEVALUE, so each input has a table row of its own.
int Address(RegisterRef ref) {
  return ref.reg + std::max(ref.input, 0);
}

// Dereferences the lookup unchecked, so the ref must name an address in the table.
const RegisterInfo& Row(RegisterRef ref) {
  return *wire::FindRegister(Address(ref));
}

// The cast is unchecked: T has to fit the row's encoding, float for Fixed16_16, uint8_t for flags
// and names, int32_t for the integer shapes.
template <typename T>
const T* Field(const RegisterImage& image, RegisterRef ref) {
  return static_cast<const T*>(wire::ValueIn(image, Row(ref)));
}

// Flags in the record: one byte per flag.
int FlagCount(const RegisterInfo& info) {
  return info.encoding == wire::Encoding::Flags32 ? 32 : 16;
}

// The shapes in which the tool prints a value.
enum class Form { Type, Version, Volts, Flags, Integer, Mac, Dotted, Name, None };

Form FormOf(const RegisterInfo& info) {
  switch (info.encoding) {
    case wire::Encoding::TypeWords:
      return Form::Type;
    case wire::Encoding::Version:
      return Form::Version;
    case wire::Encoding::Fixed16_16:
      return Form::Volts;
    case wire::Encoding::Flags32:
    case wire::Encoding::Flags16:
      return Form::Flags;
    case wire::Encoding::Int32:
      return Form::Integer;
    case wire::Encoding::IntPerByte:
      // The image holds one int32_t per register byte here, so the length alone picks the shape: 1
      // is a plain number, 6 a MAC, other lengths a dotted address.
      return info.length == 1 ? Form::Integer : info.length == 6 ? Form::Mac : Form::Dotted;
    case wire::Encoding::RawBytes:
      return Form::Name;
    case wire::Encoding::None:
      break;
  }
  return Form::None;
}

}  // namespace

const std::vector<RegisterInfo>& RegisterTable() {
  // Built on first use and then constant, so references to its rows stay valid. The address bound
  // drops the rows after the first analog input; callers expand that one entry into sixteen refs.
  static const std::vector<RegisterInfo> table = [] {
    std::vector<RegisterInfo> rows;
    for (const RegisterInfo& info : wire::kRegisterTable)
      if (info.access != wire::Access::Command && info.address <= wire::INPUTVOLTAGEVALUE)
        rows.push_back(info);
    return rows;
  }();
  return table;
}

const RegisterInfo& Info(Reg reg) {
  return *wire::FindRegister(reg);
}

namespace {

// A register the host may only clear (WARNINGS): written with no value of its own.
bool ResetOnly(const RegisterInfo& info) {
  return info.access == wire::Access::ReadWrite && info.rule == wire::Rule::None &&
         info.argument == nullptr;
}

}  // namespace

bool Writable(const RegisterInfo& info) {
  return info.access == wire::Access::ReadWrite && !ResetOnly(info);
}

bool Pollable(const RegisterInfo& info) {
  return info.poll_order != 0;
}

// Matches are appended, so refs from earlier calls are kept, and a failed call adds none. The
// analog prefix is tested first because those names carry an index: "inputvoltagevalue[3]" leaves
// "[3]", then "3", and yields input 3.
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
    // AllDigits is needed besides ParseInteger, which would take "-0" as 0. ParseInteger's own
    // message is replaced by the one below.
    if (!AllDigits(rest) || !ParseInteger(rest, 0, kAnalogInputs - 1, &input, error)) {
      *error = "unknown register '" + std::string(text) +
               "': the analog inputs are INPUTVOLTAGEVALUE[0] to INPUTVOLTAGEVALUE[15]";
      return false;
    }
    out->push_back({Reg::INPUTVOLTAGEVALUE, static_cast<int>(input)});
    return true;
  }
  for (const RegisterInfo& info : RegisterTable()) {
    if (info.address != Reg::INPUTVOLTAGEVALUE && name == info.name) {
      out->push_back({static_cast<Reg>(info.address), -1});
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
  return wire::Available(Info(Reg::NBPOWERUP), type, model, version_major);
}

std::vector<RegisterRef> AllRegisters(bool with_counters) {
  std::vector<RegisterRef> refs;
  for (const RegisterInfo& info : RegisterTable()) {
    if (!with_counters && info.availability != wire::Availability::Always) continue;
    const auto reg = static_cast<Reg>(info.address);
    if (reg == Reg::INPUTVOLTAGEVALUE) {
      for (int k = 0; k < kAnalogInputs; ++k) refs.push_back({reg, k});
    } else {
      refs.push_back({reg, -1});
    }
  }
  return refs;
}

bool Received(const RegisterImage& r, RegisterRef ref) {
  return wire::MarkIn(r, Row(ref).received);
}

std::string ValueText(const RegisterImage& r, RegisterRef ref) {
  const RegisterInfo& info = Row(ref);
  const int32_t* integers = Field<int32_t>(r, ref);
  switch (FormOf(info)) {
    case Form::Type: {
      std::string text =
          "type " + std::to_string(integers[0]) + ", model " + std::to_string(integers[1]);
      if (integers[0] == 8 && integers[1] == 0) text += " (Brivex)";
      if (integers[0] == 8 && integers[1] == 2) text += " (Brivex 2)";
      return text;
    }
    case Form::Version: {
      // The bracketed part appears only if either of the last two numbers is nonzero: 2,0,0,0
      // gives "2.0" and 2,1,0,3 gives "2.1 (0.3)".
      std::string text = std::to_string(integers[0]) + "." + std::to_string(integers[1]);
      if (integers[2] || integers[3])
        text += " (" + std::to_string(integers[2]) + "." + std::to_string(integers[3]) + ")";
      return text;
    }
    case Form::Volts:
      return FloatText(*Field<float>(r, ref));
    case Form::Flags:
      return FlagListText(Field<uint8_t>(r, ref), FlagCount(info));
    case Form::Integer:
      return std::to_string(*integers);
    case Form::Mac:
      return MacText(integers);
    case Form::Dotted:
      return DottedText(integers, info.length);
    case Form::Name:
      return NameText(Field<uint8_t>(r, ref), static_cast<size_t>(info.length));
    case Form::None:
      break;
  }
  return {};
}

Json ValueJson(const RegisterImage& r, RegisterRef ref) {
  const RegisterInfo& info = Row(ref);
  const int32_t* integers = Field<int32_t>(r, ref);
  switch (FormOf(info)) {
    case Form::Type:
      return Json::MakeObject().Set("type", integers[0]).Set("model", integers[1]);
    case Form::Version:
      return Json::MakeObject()
          .Set("major", integers[0])
          .Set("minor", integers[1])
          .Set("byte0", integers[2])
          .Set("byte1", integers[3]);
    case Form::Volts:
      return VoltsJson(*Field<float>(r, ref));
    case Form::Flags:
      return FlagListJson(Field<uint8_t>(r, ref), FlagCount(info));
    case Form::Integer:
      return Json(*integers);
    case Form::Mac:
    case Form::Dotted:
      return Json(ValueText(r, ref));
    case Form::Name:
      // The same text as everywhere, so that scan, read and the Python package agree.
      return Json(ValueText(r, ref));
    case Form::None:
      break;
  }
  return {};
}

const char* Unit(RegisterRef ref) {
  return FormOf(Row(ref)) == Form::Volts ? "V" : "";
}

bool IsFlagList(RegisterRef ref) {
  return FormOf(Row(ref)) == Form::Flags;
}

bool ParseInteger(std::string_view text, long min, long max, long* out, std::string* error) {
  long value = 0;
  // from_chars takes no leading space or plus sign and stops at the first foreign character, so
  // the end check rejects "12x". A number too large for long sets ec and gets the same message.
  // *out changes only on success.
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
  // from_chars also reads "inf" and "nan", which the isfinite test turns away; exponents such as
  // "1e1" are accepted.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    *error = "'" + std::string(text) + "' is not a decimal number";
    return false;
  }
  *out = value;
  return true;
}

// Clearing up front means an unlisted flag ends up off, and lists may repeat or overlap: "0,2-4,3"
// with count 16 sets 0, 2, 3 and 4. On failure the items before the bad one stay set.
bool ParseIndexList(std::string_view text, int count, uint8_t* flags, std::string* error) {
  std::fill(flags, flags + count, uint8_t{0});
  if (text.empty()) return true;  // none on
  // Using <= gives one more pass after a trailing comma: for "0," start reaches 2, the size, and
  // the empty item is rejected. For "0,9" start ends at 4 and the loop stops.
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
    // Passing first as the minimum rejects a reversed range: "5-2" fails because 2 is below 5.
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
    // The equality is true when a dot is missing after parts 0 to 2 or present after part 3, so
    // "1.2.3" and "1.2.3.4.5" both fail. AllDigits also refuses signs, as in "-0".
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
  // Six pairs and five separators make 17 characters; with that settled, the fixed offsets i * 3
  // and i * 3 + 2 stay inside the text.
  bool ok = text.size() == 17;
  for (int i = 0; ok && i < 6; ++i) {
    std::string_view pair = text.substr(static_cast<size_t>(i) * 3, 2);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + 2, value, 16);
    // Both digits must be consumed: "0x" or "1g" stops after one and fails.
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
  const std::string_view all(reinterpret_cast<const char*>(bytes), count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    // The view ends at the trimmed count, so a character cut off by the end of the field gives 0
    // and its bytes are escaped one by one.
    size_t length = b >= 0x80 ? Utf8SequenceLength(all.substr(i)) : 0;
    // U+0080 to U+009F are control characters too: escaped, byte by byte.
    if (length == 2 && b == 0xc2 && bytes[i + 1] < 0xa0) length = 0;
    if (length > 0) {
      text.append(all.substr(i, length));
      i += length - 1;
    } else if (b >= 0x20 && b < 0x7f && b != '\\') {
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
  // i walks the text and n the stored bytes; an escape advances i by 4 but n by 1, so the limit of
  // 16 counts bytes, not typed characters.
  for (size_t i = 0; i < text.size(); ++n) {
    if (n == name->size()) {
      *error = "at most 16 bytes";
      return false;
    }
    if (text[i] == '\\') {
      unsigned value = 0;
      // The length test keeps both digits inside the text; a short or malformed escape gets an
      // error code. The end check rejects a single digit, as in \x5g.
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

namespace {

// Finds a command by its table name or an alias; either way the label is the table name, so RESET
// is reported as RESETCPU. With no match *out is untouched, which lets ParseWriteItem try
// RESET-WARNINGS next.
bool ParseCommand(const std::string& name, WriteItem* out) {
  for (const RegisterInfo& info : wire::kRegisterTable) {
    if (info.access != wire::Access::Command) continue;
    bool named = name == info.name;
    for (const CommandAlias& alias : kCommandAliases)
      named = named || (alias.command == info.address && name == alias.alias);
    if (!named) continue;
    out->kind = WriteItem::Kind::Command;
    out->command = static_cast<ModuleCommand>(info.address);
    out->label = info.name;
    return true;
  }
  return false;
}

std::string CommandList() {
  std::string list;
  for (const RegisterInfo& info : wire::kRegisterTable)
    if (info.access == wire::Access::Command)
      list += (list.empty() ? "" : ", ") + std::string(info.name);
  return list;
}

// The tool's checks of an integer against the register's rule, worded for people.
bool ParseRuledInteger(std::string_view value, const RegisterInfo& info, long* integer,
                       std::string* why) {
  // A row holds two ranges, low to high and low2 to high2. Equal ends in both make it a choice of
  // two values; identical ranges make it one span; otherwise there are two spans.
  const bool choice = info.low == info.high && info.low2 == info.high2;
  const bool one_span = info.low == info.low2 && info.high == info.high2;
  const long byte_max = (1L << (8 * info.length)) - 1;
  // A choice is first parsed against the full width of the register, 0 to 255 for one byte, so
  // that a wrong number reaches the "neither ... nor" message instead of a range that would
  // mislead. Otherwise low to high2 covers both ranges, and a value between them is caught by
  // ValueAccepted below.
  if (!ParseInteger(value, choice ? 0 : info.low, choice ? byte_max : info.high2, integer, why))
    return false;
  const auto host_value = static_cast<int32_t>(*integer);
  if (one_span || wire::ValueAccepted(info, &host_value)) return true;
  if (choice) {
    *why = std::string(value) + " is neither " + std::to_string(info.low) + " nor " +
           std::to_string(info.low2);
  } else {
    *why = std::string(value) + " is not " + std::to_string(info.low) + " to " +
           std::to_string(info.high) + " or " + std::to_string(info.low2) + " to " +
           std::to_string(info.high2);
  }
  return false;
}

}  // namespace

bool ParseWriteItem(std::string_view text, WriteItem* out, std::string* error) {
  *out = WriteItem{};
  // The first '=' splits the item, so a module name may itself contain one: "MODULENAME=a=b"
  // carries "a=b". With no '=', substr takes the whole text as the command name.
  size_t equals = text.find('=');
  std::string name = Upper(text.substr(0, equals));
  if (equals == std::string_view::npos) {
    if (ParseCommand(name, out)) return true;
    if (name == "RESET-WARNINGS") {
      out->kind = WriteItem::Kind::ResetWarnings;
      out->label = "WARNINGS";
      return true;
    }
    *error = "'" + std::string(text) + "' is neither REGISTER=VALUE nor a command (" +
             CommandList() + ")";
    return false;
  }
  std::string_view value = text.substr(equals + 1);
  std::vector<RegisterRef> refs;
  if (!ParseRegisterName(name, &refs, error)) return false;
  const RegisterInfo& info = Info(refs.front().reg);
  out->reg = refs.front().reg;
  out->label = info.name;
  if (info.access != wire::Access::ReadWrite) {
    *error = std::string(info.name) + " is read-only";
    return false;
  }
  std::string why;
  bool ok = true;
  if (ResetOnly(info)) {
    if (!value.empty()) {
      *error = std::string(info.name) + " can only be reset: write " + info.name + "= (no flags)";
      return false;
    }
    out->kind = WriteItem::Kind::ResetWarnings;
    return true;
  }
  // kind keeps its default, Register, from here on. Each parser fills the WriteItem field that
  // WrittenValues later reads for the same shape, and its message goes to why so that the register
  // name can be put in front. value_text is rebuilt from the parsed value, so "9,0" becomes "0,9".
  switch (FormOf(info)) {
    case Form::Flags:
      ok = ParseIndexList(value, FlagCount(info), out->flags.data(), &why);
      if (ok) out->value_text = FlagListText(out->flags.data(), FlagCount(info));
      break;
    case Form::Dotted:
      ok = ParseDotted(value, out->address.data(), &why);
      if (ok) out->value_text = DottedText(out->address.data(), 4);
      break;
    case Form::Integer: {
      long integer = 0;
      ok = ParseRuledInteger(value, info, &integer, &why);
      out->integer = static_cast<int32_t>(integer);
      if (ok) out->value_text = std::to_string(integer);
      break;
    }
    case Form::Volts:
      ok = ParseFloat(value, &out->real, &why);
      if (ok && !wire::ValueAccepted(info, &out->real)) {
        ok = false;
        why = std::string(value) + " is out of range " + std::to_string(info.low) + ".0 to " +
              std::to_string(info.high) + ".0";
      }
      if (ok) out->value_text = FloatText(out->real);
      break;
    case Form::Name:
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
  return true;
}

bool WriteConfirmed(const RegisterImage& r, const WriteItem& item) {
  const int address = item.kind == WriteItem::Kind::Command         ? item.command
                      : item.kind == WriteItem::Kind::ResetWarnings ? Reg::WARNINGS
                                                                    : item.reg;
  // A row without a written mark carries kNoField, which must be tested before MarkIn uses it as a
  // position in the image. Such an item counts as unconfirmed.
  const uint16_t mark = wire::FindRegister(address)->written;
  return mark != wire::kNoField && wire::MarkIn(r, mark);
}

RegisterImage WrittenValues(const WriteItem& item) {
  // A zeroed image is already the right answer for a warnings reset: WrittenJson reads it back as
  // an empty flag list.
  RegisterImage r{};
  if (item.kind != WriteItem::Kind::Register) return r;
  const RegisterInfo& info = Info(item.reg);
  const void* host = nullptr;
  switch (FormOf(info)) {
    case Form::Flags:
      host = item.flags.data();
      break;
    case Form::Dotted:
      host = item.address.data();
      break;
    case Form::Integer:
      host = &item.integer;
      break;
    case Form::Volts:
      host = &item.real;
      break;
    case Form::Name:
      host = item.name.data();
      break;
    default:
      return r;
  }
  // HostSize comes from the table row, so the field chosen above must hold at least that many
  // bytes; a 16-flag register uses the front of the 32-byte flags array.
  std::memcpy(wire::ValueIn(r, info), host, static_cast<size_t>(wire::HostSize(info)));
  return r;
}

Json WrittenJson(const WriteItem& item) {
  if (item.kind == WriteItem::Kind::Command) return Json(true);
  const Reg reg = item.kind == WriteItem::Kind::ResetWarnings ? Reg::WARNINGS : item.reg;
  return ValueJson(WrittenValues(item), {reg, -1});
}

// For register, register, command, command, register the pairs are [0,2), [2,3), [3,4), [4,5). An
// empty list gives no runs.
std::vector<std::pair<size_t, size_t>> WriteRuns(const std::vector<WriteItem>& items) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t begin = 0; begin < items.size();) {
    size_t end = begin + 1;
    // A run that starts with a command stays one item long; any other grows until the next command
    // or the end.
    if (items[begin].kind != WriteItem::Kind::Command)
      while (end < items.size() && items[end].kind != WriteItem::Kind::Command) ++end;
    runs.emplace_back(begin, end);
    begin = end;
  }
  return runs;
}

}  // namespace brivex_cli
