// Journal logging: one line on stderr per transition (systemd adds the time and the unit).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace brivex_gateway {

inline void Log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace brivex_gateway
