// Small POSIX socket helpers for the simulated module.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brivex::sim {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

std::optional<std::array<uint8_t, 4>> ParseIPv4(const std::string& text);
std::string FormatIPv4(const std::array<uint8_t, 4>& address);

// Non-blocking listening TCP socket on address:port; on failure *error says why.
Fd ListenTcp(const std::string& address, uint16_t port, std::string* error);
// Non-blocking UDP socket bound to address:port. `shared` lets several sockets bind the
// same address and port (for 255.255.255.255, where every module must hear a broadcast).
Fd BindUdp(const std::string& address, uint16_t port, bool shared, std::string* error);

}  // namespace brivex::sim
