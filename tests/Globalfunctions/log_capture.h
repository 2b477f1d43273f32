// Points the error log at a private directory and reads its entries back, so a test
// can check the exact texts and address fields that a failure left.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module_path.h"

namespace testlog {

struct Entry {
  std::string address;  // "0" for the None field, else the address without its padding
  std::string text;
  bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.address << ", \"" << e.text << "\"}";
}

class LogCapture {
 public:
  LogCapture() {
    char pattern[] = "/tmp/brivex-udp-log-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
    std::string library = (dir_ / "libBrivex_DLLInterface.so").string();
    platform::SetModulePathLookupForTesting([library] { return library; });
  }
  ~LogCapture() {
    platform::SetModulePathLookupForTesting({});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Forgets what was logged so far.
  void Clear() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / "Error_Brivex_DLLInterface.log", ignored);
  }

  std::vector<Entry> Entries() const {
    std::ifstream in(dir_ / "Error_Brivex_DLLInterface.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string log = content.str();
    const std::string header_end = "Error description\r\n\r\n";
    size_t at = log.find(header_end);
    std::vector<Entry> entries;
    if (at == std::string::npos) return entries;
    at += header_end.size();
    // date TAB time TAB address-field TAB text CR LF CR LF
    for (size_t end; (end = log.find("\r\n\r\n", at)) != std::string::npos; at = end + 4) {
      std::string entry = log.substr(at, end - at);
      size_t t1 = entry.find('\t');
      size_t t2 = t1 == std::string::npos ? t1 : entry.find('\t', t1 + 1);
      size_t t3 = t2 == std::string::npos ? t2 : entry.find('\t', t2 + 1);
      if (t3 == std::string::npos) {
        entries.push_back({"?", entry});
        continue;
      }
      std::string address = entry.substr(t2 + 1, t3 - t2 - 1);
      while (!address.empty() && address.back() == ' ') address.pop_back();
      if (address == "None") address = "0";
      entries.push_back({address, entry.substr(t3 + 1)});
    }
    return entries;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace testlog
