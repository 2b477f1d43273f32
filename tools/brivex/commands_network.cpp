// scan, set-ip and log: library-wide services that need no connection.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Globalfunctions/broadcast_client.h"
#include "commands.h"
#include "gateway_entries.h"
#include "library_errors.h"
#include "log_file.h"
#include "platform/network_interfaces.h"

namespace brivex_cli {
namespace {

// Rows in the table handed to the library. RunScan allows for a returned count above this and
// shows only the rows that fit.
constexpr int32_t kScanCapacity = 256;

// The two extra bytes appear only when at least one is non-zero: 2, 5, 0, 0 gives "2.5", while 2,
// 5, 1, 3 gives "2.5 (1.3)".
std::string VersionText(const ModuleDescription& m) {
  std::string text = std::to_string(m.VersionMajor) + "." + std::to_string(m.VersionMinor);
  if (m.VersionByte0 || m.VersionByte1)
    text += " (" + std::to_string(m.VersionByte0) + "." + std::to_string(m.VersionByte1) + ")";
  return text;
}

// The numbers are always shown and a name is added only for the two pairs listed here, so a type 8
// model 1 reads just "8/1".
std::string ModelText(const ModuleDescription& m) {
  std::string text = std::to_string(m.Type) + "/" + std::to_string(m.Model);
  if (m.Type == 8 && m.Model == 0) text += " Brivex";
  if (m.Type == 8 && m.Model == 2) text += " Brivex 2";
  return text;
}

// --interface: refused unless the interface can broadcast now; then handed to the library,
// which broadcasts out of that one alone. False once the failure is reported.
bool ChooseInterface(const Arguments& args, const char* command, int* status) {
  // Without the option the environment is left as it is. In the two cases that return true, status
  // is not written, so the caller's value stands.
  if (args.interface_name.empty()) return true;
  std::string names;
  for (const platform::BroadcastInterface& i : platform::BroadcastInterfaces()) {
    // The name reaches the library through the process environment, so this has to run before the
    // library call that broadcasts. The last argument of setenv, 1, replaces a value inherited
    // from the shell.
    if (i.name == args.interface_name) {
      ::setenv(udp::kInterfaceVariable, args.interface_name.c_str(), 1);
      return true;
    }
    names += (names.empty() ? "" : ", ") + i.name;
  }
  *status =
      Fail(std::string(command) + ": no up IPv4 interface " + args.interface_name +
           " that can broadcast (" + (names.empty() ? "none can" : "these can: " + names) + ")");
  return false;
}

// Progress of set-ip on standard error. The library runs the ping check and then the
// request in one call; the ping never lasts longer than its 5 s, so once they have gone
// by, the acknowledgement is what is awaited.
class SetIpProgress {
 public:
  // The thread uses the mutex, the condition variable and done_, so it is started in the body,
  // when all members exist. The start time is taken before that, so Seconds covers the whole
  // operation.
  SetIpProgress(const std::string& address) : start_(Clock::now()) {
    std::fprintf(stderr, "set-ip: checking by ping that %s is free (up to 5 s)...\n",
                 address.c_str());
    ticker_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // Returns false only if the 5 s pass with done_ still unset, so the second message is
      // printed at most once. The predicate also covers a Stop that came before the wait began and
      // wake-ups without a cause.
      if (!done_changed_.wait_for(lock, kPingWait, [this] { return done_; }))
        std::fprintf(stderr,
                     "set-ip: no answer to the ping within 5 s; waiting for the module's "
                     "acknowledgement (up to 0.2 s)...\n");
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so the destructor stops the
  // thread on any path that did not call Stop.
  ~SetIpProgress() { Stop(); }
  void Stop() {
    {
      // Setting the flag under the mutex means the change cannot fall between the thread's test of
      // done_ and its going to sleep, where the notification would be missed. The lock is released
      // before notifying so that the woken thread can take it at once.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    // After the join the thread can print nothing more. The joinable test lets Stop run twice, as
    // it does when RunSetIp calls it and the destructor follows.
    if (ticker_.joinable()) ticker_.join();
  }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPingWait = std::chrono::milliseconds(5000);
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  // Shared between the two threads; read and written only with mutex_ held.
  bool done_ = false;
  std::thread ticker_;
};

// One [[module]] entry per module, ready to paste after an [mqtt] table.
void PrintTomlEntries(const std::vector<ModuleDescription>& modules) {
  const std::vector<GatewayEntry> entries = GatewayEntries(modules);
  for (size_t i = 0; i < entries.size(); ++i)
    std::printf("%s[[module]]\nname = \"%s\"\naddress = \"%s\"\nperiod_ms = 100\n",
                i > 0 ? "\n" : "", entries[i].name.c_str(), entries[i].address.c_str());
}

}  // namespace

int RunScan(const Arguments& args) {
  int status = kExitOk;
  if (!ChooseInterface(args, "scan", &status)) return status;
  std::vector<ModuleDescription> table(kScanCapacity);
  int32_t count = _Brivex_ScanNetwork(table.data(), kScanCapacity);
  // Rows that may be read from the table: a count of 300 gives 256 and a negative one gives 0. The
  // summaries use count itself, so they can name more modules than are listed.
  int32_t shown = std::max(0, std::min(count, kScanCapacity));
  if (args.toml) {
    PrintTomlEntries({table.begin(), table.begin() + shown});
    // The summary goes to standard error, so standard output can be redirected straight into a
    // configuration file.
    std::fprintf(stderr, "%d module%s answered\n", count, count == 1 ? "" : "s");
    return kExitOk;
  }
  if (args.json) {
    Json modules = Json::MakeArray();
    for (int32_t i = 0; i < shown; ++i) {
      const ModuleDescription& m = table[i];
      modules.Push(Json::MakeObject()
                       .Set("address", DottedText(m.SenderAddress, 4))
                       .Set("mac", MacText(m.EthernetMac))
                       .Set("type", m.Type)
                       .Set("model", m.Model)
                       .Set("version", Json::MakeObject()
                                           .Set("major", m.VersionMajor)
                                           .Set("minor", m.VersionMinor)
                                           .Set("byte0", m.VersionByte0)
                                           .Set("byte1", m.VersionByte1))
                       .Set("name", NameText(reinterpret_cast<const uint8_t*>(m.ModuleName),
                                             sizeof(m.ModuleName))));
    }
    std::printf("%s\n",
                Json::MakeObject().Set("count", count).Set("modules", modules).Dump().c_str());
    return kExitOk;
  }
  TextTable rows;
  rows.Add({"Address", "MAC", "Type/model", "Firmware", "Name"});
  for (int32_t i = 0; i < shown; ++i) {
    const ModuleDescription& m = table[i];
    rows.Add({DottedText(m.SenderAddress, 4), MacText(m.EthernetMac), ModelText(m), VersionText(m),
              NameText(reinterpret_cast<const uint8_t*>(m.ModuleName), sizeof(m.ModuleName))});
  }
  // With no rows the table would be a bare heading, so only the summary line is printed.
  if (shown > 0) std::fputs(rows.Render().c_str(), stdout);
  std::printf("%d module%s answered", count, count == 1 ? "" : "s");
  if (count > shown) std::printf(" (the first %d are shown)", shown);
  std::printf("\n");
  return kExitOk;
}

int RunSetIp(const Arguments& args) {
  int status = kExitOk;
  if (!ChooseInterface(args, "set-ip", &status)) return status;
  std::string mac = MacText(args.mac.data());
  std::string address = DottedText(args.new_address.data(), 4);
  std::string mask = DottedText(args.new_mask.data(), 4);
  // Created just before the library call because that call blocks; the progress thread is what can
  // still print meanwhile.
  SetIpProgress progress(address);
  const bool changed =
      _Brivex_ChangeIPAddress(args.mac.data(), args.new_address.data(), args.new_mask.data());
  // Waits for the progress thread to end before the outcome is reported, so its waiting message
  // cannot appear after the result.
  progress.Stop();
  if (!changed) return Fail(LibraryFailure());
  // Progress stays on standard error, which leaves standard output with only the result line or
  // the JSON object.
  std::fprintf(stderr,
               "set-ip: %s answered no ping: free; %s acknowledged the change (%.1f s in all)\n",
               address.c_str(), mac.c_str(), progress.Seconds());
  if (args.json)
    std::printf("%s\n", Json::MakeObject()
                            .Set("mac", mac)
                            .Set("address", address)
                            .Set("mask", mask)
                            .Set("acknowledged", true)
                            .Dump()
                            .c_str());
  else
    std::printf("%s now has address %s, mask %s (acknowledged)\n", mac.c_str(), address.c_str(),
                mask.c_str());
  return kExitOk;
}

int RunVersion(const Arguments& args) {
  char text[256];
  // Goes in as the size of the buffer and is read afterwards as the length of the text. The string
  // is built from that length, limited to the buffer, and so does not depend on a terminating
  // zero.
  int32_t length = sizeof(text);
  _Brivex_VersionDLL(text, &length);
  const std::string library(text,
                            static_cast<size_t>(std::clamp<int32_t>(length, 0, sizeof(text))));
  if (args.json)
    std::printf("%s\n", Json::MakeObject()
                            .Set("brivex", BRIVEX_TOOL_VERSION)
                            .Set("library", library)
                            .Dump()
                            .c_str());
  else
    std::printf("brivex %s\nlibrary %s\n", BRIVEX_TOOL_VERSION, library.c_str());
  return kExitOk;
}

int RunLog(const Arguments& args) {
  std::string library = LoadedLibraryPath();
  if (library.empty()) return Fail("cannot tell where the library was loaded from");
  const LogLocation location = LibraryLogLocation(library);
  if (!location.Found()) {
    // Said as the library says it when it gives up on the log.
    if (args.json)
      std::printf("%s\n", Json::MakeObject()
                              .Set("path", Json())
                              .Set("exists", false)
                              .Set("notice", location.Notice())
                              .Set("total_entries", static_cast<uint64_t>(0))
                              .Set("entries", Json::MakeArray())
                              .Dump()
                              .c_str());
    else
      std::printf("%s\n", location.Notice().c_str());
    return kExitOk;
  }
  const std::string path = location.LogPath();
  bool exists = false;
  std::vector<LogEntry> entries = ReadLibraryLog(path, &exists);
  size_t first = entries.size() > static_cast<size_t>(args.entries)
                     ? entries.size() - static_cast<size_t>(args.entries)
                     : 0;
  if (args.json) {
    Json list = Json::MakeArray();
    for (size_t i = first; i < entries.size(); ++i) list.Push(LogEntryJson(entries[i]));
    std::printf("%s\n", Json::MakeObject()
                            .Set("path", path)
                            .Set("exists", exists)
                            .Set("total_entries", static_cast<uint64_t>(entries.size()))
                            .Set("entries", std::move(list))
                            .Dump()
                            .c_str());
    return kExitOk;
  }
  std::printf("%s\n", path.c_str());
  if (!exists) {
    std::printf("(no log yet: the library has recorded no failure here)\n");
    return kExitOk;
  }
  std::printf("%zu entries%s\n", entries.size(),
              first > 0 ? (", the last " + std::to_string(entries.size() - first) + ":").c_str()
              : entries.empty() ? ""
                                : ":");
  for (size_t i = first; i < entries.size(); ++i)
    std::printf("%s\n", LogEntryText(entries[i]).c_str());
  return kExitOk;
}

}  // namespace brivex_cli
