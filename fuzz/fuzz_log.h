// The library logs every damaged packet to a file beside its own file. A fuzzer makes
// millions of them: the log goes to a directory of its own, emptied now and then.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "platform/module_path.h"

namespace fuzzlog {

inline std::filesystem::path& Directory() {
  static std::filesystem::path directory;
  return directory;
}

inline void Redirect() {
  std::random_device seed;
  Directory() = std::filesystem::temp_directory_path() /
                ("brivex-fuzz-log-" + std::to_string(seed()) + std::to_string(seed()));
  std::filesystem::create_directories(Directory());
  const std::string module = (Directory() / "fuzzer").string();
  platform::SetModulePathLookupForTesting([module] { return std::optional<std::string>(module); });
}

// Empties the log every few thousand inputs so that a long run does not fill the disk.
inline void Trim() {
  static unsigned calls = 0;
  if (++calls % 4096 != 0) return;
  std::error_code ignored;
  std::filesystem::resize_file(Directory() / "Error_Brivex_DLLInterface.log", 0, ignored);
}

}  // namespace fuzzlog
