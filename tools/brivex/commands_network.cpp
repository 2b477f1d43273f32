// scan, set-ip and log: library-wide services that need no connection.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "library_errors.h"
#include "log_file.h"

namespace brivex_cli {
namespace {

constexpr int32_t kScanCapacity = 256;

std::string VersionText(const ModuleDescription& m) {
  std::string text = std::to_string(m.VersionMajor) + "." + std::to_string(m.VersionMinor);
  if (m.VersionByte0 || m.VersionByte1)
    text += " (" + std::to_string(m.VersionByte0) + "." + std::to_string(m.VersionByte1) + ")";
  return text;
}

std::string ModelText(const ModuleDescription& m) {
  std::string text = std::to_string(m.Type) + "/" + std::to_string(m.Model);
  if (m.Type == 8 && m.Model == 0) text += " Brivex";
  if (m.Type == 8 && m.Model == 2) text += " Brivex 2";
  return text;
}

}  // namespace

int RunScan(const Arguments& args) {
  std::vector<ModuleDescription> table(kScanCapacity);
  int32_t count = _Brivex_ScanNetwork(table.data(), kScanCapacity);
  int32_t shown = std::max(0, std::min(count, kScanCapacity));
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
  if (shown > 0) std::fputs(rows.Render().c_str(), stdout);
  std::printf("%d module%s answered", count, count == 1 ? "" : "s");
  if (count > shown) std::printf(" (the first %d are shown)", shown);
  std::printf("\n");
  return kExitOk;
}

int RunSetIp(const Arguments& args) {
  if (!_Brivex_ChangeIPAddress(args.mac.data(), args.new_address.data(), args.new_mask.data()))
    return Fail(LibraryFailure());
  std::string mac = MacText(args.mac.data());
  std::string address = DottedText(args.new_address.data(), 4);
  std::string mask = DottedText(args.new_mask.data(), 4);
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
  std::string path = LibraryLogPath(library);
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
