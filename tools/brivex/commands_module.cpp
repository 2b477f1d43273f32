// info, read, write and i2c: one connection to the main port and on-demand exchanges.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "commands.h"
#include "log_file.h"
#include "marks.h"
#include "reply_output.h"
#include "session.h"

namespace brivex_cli {
namespace {

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
}

// Runs inside the callback given to Session::Exchange, which supplies the connection id. It stops
// at the first register MarkRead refuses and hands that false back to Exchange.
bool MarkReads(const std::vector<RegisterRef>& refs, ComID id) {
  for (RegisterRef ref : refs)
    if (!MarkRead(ref, id)) return false;
  return true;
}

// Every register asked must come back; a module that leaves one out is a failure.
bool CheckReceived(const RegisterImage& image, const std::vector<RegisterRef>& refs,
                   const std::string& address, std::string* error) {
  // The first missing register ends the check, so the message names one register even when several
  // are absent. The error text is left untouched on success.
  for (RegisterRef ref : refs) {
    if (!Received(image, ref)) {
      *error = address + " did not return " + RegisterName(ref);
      return false;
    }
  }
  return true;
}

// read and info with --csv: a header of the names, then the row of values.
void PrintCsv(const Arguments& args, const std::string& time, const std::vector<RegisterRef>& refs,
              const std::function<std::string(RegisterRef)>& value) {
  // Both lists are filled in step, so the n-th value stands under the n-th name; anything added to
  // one must be added to the other at the same place.
  std::vector<std::string> header, row;
  if (args.timestamps) {
    header.push_back("time");
    row.push_back(time);
  }
  for (RegisterRef ref : refs) {
    header.push_back(RegisterName(ref));
    row.push_back(value(ref));
  }
  Print(CsvRow(header) + CsvRow(row));
}

}  // namespace

namespace {
// Read by Fail without a lock, so it has to be set before any other thread could report a failure.
bool g_json_failures = false;
}  // namespace

void JsonFailures(bool on) {
  g_json_failures = on;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "brivex: %s\n", message.c_str());
  if (g_json_failures) {
    std::printf("%s\n", FailureJson(message).Dump().c_str());
    std::fflush(stdout);
  }
  return kExitFailure;
}

// Uses two exchanges on one connection and joins their two images for output. Nothing is printed
// until both have passed, so a failure leaves no half-finished table or object behind.
int RunInfo(const Arguments& args) {
  Session session(args.address_text, args.address);
  std::string error;
  if (!session.OpenMainPort(args.timeout_ms, &error)) return Fail(error);
  // The identity first: it decides whether the two counters exist on this module.
  const std::vector<RegisterRef> identity = {{Reg::TYPE, -1}, {Reg::VERSION, -1}};
  RegisterImage image{};
  // The order of the conditions matters: CheckReceived looks at the image only after Exchange has
  // succeeded. Both write the same error string, so Fail reports whichever step went wrong.
  if (!session.Exchange([&](ComID id) { return MarkReads(identity, id); }, args.timeout_ms, &image,
                        &error) ||
      !CheckReceived(image, identity, args.address_text, &error))
    return Fail(error);
  std::vector<RegisterRef> all =
      AllRegisters(CountersAvailable(image.Type, image.Model, image.VersionMajor));
  // Skips the first two entries because TYPE and VERSION are already in the first image. This
  // relies on AllRegisters listing exactly those two first; with another order a register would be
  // left out of this request and then looked up in an image that does not hold it.
  std::vector<RegisterRef> rest(all.begin() + 2, all.end());
  RegisterImage values{};
  if (!session.Exchange([&](ComID id) { return MarkReads(rest, id); }, args.timeout_ms, &values,
                        &error) ||
      !CheckReceived(values, rest, args.address_text, &error))
    return Fail(error);
  // Taken after the second reply and before closing, so one time stands for both exchanges and
  // does not include the time spent on Close.
  const std::string time = IsoTime(std::chrono::system_clock::now(), args.utc);
  session.Close();

  // Picks the image that holds the answer for a register. The written return type keeps this a
  // reference; without it the lambda would copy the whole image on each call.
  auto source = [&](RegisterRef ref) -> const RegisterImage& {
    return ref.reg == Reg::TYPE || ref.reg == Reg::VERSION ? image : values;
  };
  if (args.json) {
    Json registers = Json::MakeObject();
    for (RegisterRef ref : all) registers.Set(RegisterName(ref), ValueJson(source(ref), ref));
    Json result = Json::MakeObject();
    result.Set("address", args.address_text);
    if (args.timestamps) result.Set("time", time);
    Print(result.Set("registers", std::move(registers)).Dump() + "\n");
    return kExitOk;
  }
  if (args.csv) {
    PrintCsv(args, time, all, [&](RegisterRef ref) { return ValueText(source(ref), ref); });
    return kExitOk;
  }
  TextTable table;
  table.Add({"Register", "Value"});
  for (RegisterRef ref : all) {
    std::string value = ValueText(source(ref), ref);
    // An empty cell would look like a missing value in the table. The JSON and CSV branches have
    // returned by now, so the word "none" appears in the table alone.
    if (value.empty() && IsFlagList(ref)) value = "none";
    // Tests the first character of the unit, so a register without a unit gets no trailing blank.
    // Unit must therefore return an empty string, not a null pointer, for such a register.
    if (*Unit(ref)) value += std::string(" ") + Unit(ref);
    table.Add({RegisterName(ref), value});
  }
  Print("Module " + args.address_text + (args.timestamps ? " at " + time : "") + "\n" +
        table.Render());
  return kExitOk;
}

int RunRead(const Arguments& args) {
  Session session(args.address_text, args.address);
  std::string error;
  RegisterImage image{};
  // Open, exchange and check run in this order and stop at the first failure, whose reason is then
  // in error. All registers are asked for in one exchange, so the values printed below come from
  // one image.
  if (!session.OpenMainPort(args.timeout_ms, &error) ||
      !session.Exchange([&](ComID id) { return MarkReads(args.registers, id); }, args.timeout_ms,
                        &image, &error) ||
      !CheckReceived(image, args.registers, args.address_text, &error))
    return Fail(error);
  const std::string time = IsoTime(std::chrono::system_clock::now(), args.utc);
  session.Close();
  if (args.json) {
    Json object = Json::MakeObject();
    if (args.timestamps) object.Set("time", time);
    for (RegisterRef ref : args.registers) object.Set(RegisterName(ref), ValueJson(image, ref));
    Print(object.Dump() + "\n");
  } else if (args.csv) {
    PrintCsv(args, time, args.registers, [&](RegisterRef ref) { return ValueText(image, ref); });
  } else {
    // Repeated on every line, so a single line picked out of the output still carries its time.
    const std::string prefix = args.timestamps ? time + " " : "";
    for (RegisterRef ref : args.registers)
      Print(prefix + RegisterName(ref) + "=" + ValueText(image, ref) + "\n");
  }
  return kExitOk;
}

int RunWrite(const Arguments& args) {
  Session session(args.address_text, args.address);
  std::string error;
  if (!session.OpenMainPort(args.timeout_ms, &error)) return Fail(error);
  Json written = Json::MakeObject();
  // One request per run, each after the module answered the one before: a command then
  // acts on the values written ahead of it on the command line, and no later.
  for (const auto& run : WriteRuns(args.writes)) {
    // Plain names: clang 14 cannot capture a structured binding in a lambda.
    const size_t begin = run.first, end = run.second;
    // A run is a half-open range of indexes into args.writes: a run of 0 and 3 marks items 0, 1
    // and 2, and the next run can begin at 3.
    auto mark = [&](ComID id) {
      for (size_t i = begin; i < end; ++i)
        if (!MarkWrite(args.writes[i], id)) return false;
      return true;
    };
    // A new image for each run, so a confirmation left from an earlier run cannot count for this
    // one.
    RegisterImage image{};
    if (!session.Exchange(mark, args.timeout_ms, &image, &error)) return Fail(error);
    // The whole run is checked before any of it is reported, so one unconfirmed item means that no
    // item of this run is announced as written.
    for (size_t i = begin; i < end; ++i)
      if (!WriteConfirmed(image, args.writes[i]))
        return Fail(args.writes[i].label + " was not sent to " + args.address_text);
    for (size_t i = begin; i < end; ++i) {
      const WriteItem& item = args.writes[i];
      if (args.json)
        written.Set(item.label, WrittenJson(item));
      else if (item.kind == WriteItem::Kind::Command)
        Print(item.label + " sent\n");
      else if (item.kind == WriteItem::Kind::ResetWarnings)
        Print("WARNINGS reset\n");
      else
        Print(item.label + "=" + item.value_text + " written\n");
    }
    // What is done is on standard output before a later run can fail.
    std::fflush(stdout);
  }
  session.Close();
  // The items of all runs are gathered in one object and printed once, which keeps the output a
  // single JSON document.
  if (args.json) Print(Json::MakeObject().Set("written", std::move(written)).Dump() + "\n");
  return kExitOk;
}

// Serves both I2C commands. The scan flag chooses the request, then the matching received flag,
// data array and length in the image, so a change to one side usually needs its counterpart.
int RunI2c(const Arguments& args) {
  Session session(args.address_text, args.address);
  std::string error;
  RegisterImage image{};
  bool scan = args.command == CommandKind::I2cScan;
  auto mark = [&](ComID id) {
    if (scan) return _Brivex_ScanI2C(id);
    return _Brivex_ReadWriteI2C(args.i2c_bytes.data(), static_cast<int32_t>(args.i2c_bytes.size()),
                                false, args.ask_id, id);
  };
  if (!session.OpenMainPort(args.timeout_ms, &error) ||
      !session.Exchange(mark, args.timeout_ms, &image, &error))
    return Fail(error);
  session.Close();
  // A successful exchange alone does not show that the I2C part was answered, so the flag for the
  // request made is checked before its data is used.
  if (scan ? !image.ScanReceived : !image.I2CReceived)
    return Fail(args.address_text + " sent no I2C " + (scan ? "scan answer" : "answer"));
  // An answer must carry the identifier that was sent: with ask_id 7, an answer marked 6 is
  // refused rather than shown as the result. A scan is sent without an identifier, so it skips
  // this test.
  if (!scan && image.I2CAskID != args.ask_id)
    return Fail("the I2C answer carries the identifier " + std::to_string(image.I2CAskID) +
                " instead of " + std::to_string(args.ask_id));
  const uint8_t* data = scan ? image.ScanData : image.I2CData;
  int32_t length = scan ? image.ScanLength : image.I2CLength;
  int32_t limit = scan ? static_cast<int32_t>(sizeof(image.ScanData))
                       : static_cast<int32_t>(sizeof(image.I2CData));
  // Keeps the reported length within the array it describes: -1 becomes 0, and a value above the
  // array size becomes that size. The loop and the cast to size_t below depend on it, since a
  // negative length would turn into a huge count.
  length = std::max(0, std::min(length, limit));
  if (args.json) {
    Json bytes = Json::MakeArray();
    for (int32_t i = 0; i < length; ++i) bytes.Push(static_cast<int>(data[i]));
    Json result = Json::MakeObject();
    if (!scan) result.Set("id", image.I2CAskID);
    Print(result.Set("length", length).Set("bytes", std::move(bytes)).Dump() + "\n");
  } else {
    std::string head = scan ? "scan: " : "answer (id " + std::to_string(image.I2CAskID) + "): ";
    Print(head + std::to_string(length) + " bytes" + (length ? ": " : "") +
          HexBytes(data, static_cast<size_t>(length)) + "\n");
  }
  return kExitOk;
}

}  // namespace brivex_cli
