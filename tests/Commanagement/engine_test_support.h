// Helpers shared by the engine and sender-thread tests: a private error log, a bounded
// wait on a condition, and the frame bytes of answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Commanagement/Commanagement.h"
#include "Commanagement/wire_format.h"
#include "platform/module_path.h"

namespace engine_test {

using Bytes = std::vector<uint8_t>;

// Marks every on-demand read, as the read-all export does.
inline void AskAllReads(CComManagement& c) {
  c.RequestMarks().SetAllReads(true);
}

// Marks the write of `address`, its value taken from the same field of `values`, as the
// write exports do (a command has no value).
inline void AskWrite(CComManagement& c, int address, const RegisterImage& values = {}) {
  const wire::RegisterInfo& info = *wire::FindRegister(address);
  const bool command = info.access == wire::Access::Command;
  c.RequestMarks().MarkWrite(info, command ? nullptr : wire::ValueIn(values, info));
}

// Runs look(marks) under the marks' lock, as a builder reads them.
template <typename Look>
auto WithMarks(CComManagement& c, Look&& look) {
  std::lock_guard lock(c.RequestMarks().Lock());
  return look(static_cast<const CRequestMarks&>(c.RequestMarks()));
}

// Sends the library's log to a fresh directory for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // A directory of its own in the system's temporary directory, on every system.
    std::random_device seed;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::filesystem::path made;
    for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
      std::filesystem::path candidate = base / ("brivex_engine_log_" + std::to_string(seed()));
      if (std::filesystem::create_directory(candidate)) made = candidate;
    }
    owned_ = !made.empty();
    directory_ = (owned_ ? made : base).string();
    const std::string module = (std::filesystem::path(directory_) / "Brivex_DLLInterface").string();
    platform::SetModulePathLookupForTesting(
        [module] { return std::optional<std::string>(module); });
  }
  ~LogCapture() {
    platform::SetModulePathLookupForTesting({});
    std::error_code ignored;
    // Never the shared temporary directory itself, should no directory of its own be made.
    if (owned_) std::filesystem::remove_all(directory_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(std::filesystem::path(directory_) / "Error_Brivex_DLLInterface.log",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Entries whose text is exactly `message` (an entry ends with "\r\n\r\n").
  int Count(const std::string& message) const {
    const std::string log = Text();
    const std::string needle = "\t" + message + "\r\n\r\n";
    int count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }
  // Entries whose text begins with `prefix`.
  int CountStartingWith(const std::string& prefix) const {
    const std::string log = Text();
    const std::string needle = "\t" + prefix;
    int count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::string directory_;
  bool owned_ = false;
};

// Checks `condition` until it holds or `timeout` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline Bytes Frame(uint16_t code, uint16_t ask_id, const Bytes& payload) {
  return wire::BuildFrame(code, ask_id, payload);
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace engine_test
