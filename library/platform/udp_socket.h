// UDP client for the connectionless module services: broadcast allowed, an ephemeral
// local port, sends to a host and port, and a receive that waits a bounded time for
// one datagram. No operation throws; failures are results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace platform {

struct UdpReceiveResult {
  enum class Status {
    Datagram,   // `size` bytes stored, `sender` holds the dotted source address
    Nothing,    // the time ran out
    Truncated,  // a datagram larger than the buffer arrived and was discarded
    Error,      // the socket reported an error (for instance a port-unreachable report)
  };
  Status status = Status::Nothing;
  size_t size = 0;
  std::string sender;        // for Datagram and Truncated
  uint16_t sender_port = 0;  // for Datagram and Truncated
};

class UdpClient {
 public:
  UdpClient() = default;
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  // Creates the socket with broadcast permission on an ephemeral local port.
  bool Open();
  // Creates one socket per interface, each with broadcast permission and bound to the
  // interface's address on an ephemeral port, so that a datagram to 255.255.255.255
  // leaves through that interface and its answers come back to that socket. Interfaces
  // whose socket cannot be made are left out; false when none is left.
  bool OpenOn(const std::vector<BroadcastInterface>& interfaces);
  void Close();
  bool IsOpen() const { return !handles_.empty(); }

  // Sends one datagram to a dotted IPv4 address from every socket (one copy per
  // interface after OpenOn); true when at least one went out whole.
  bool SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t size);
  // Waits at most timeout_ms for one datagram of at most `capacity` bytes on any of the
  // sockets; Nothing only once timeout_ms have passed (0: what is there already), Error
  // only when a socket failed. Nothing is ever stored past `capacity`; a larger datagram is
  // consumed and reported Truncated.
  UdpReceiveResult Receive(uint8_t* buffer, size_t capacity, int timeout_ms);

  // More would not fit one wait on Windows (its select takes 64).
  static constexpr size_t kMostSockets = 64;

 private:
  // Passes of one Receive that bring nothing back (interrupted waits, signalled
  // datagrams gone by the time they are read); a bound against a flood of them, which
  // never ends the wait before its time.
  static constexpr int kMostEmptyPasses = 10000;

  std::vector<std::intptr_t> handles_;  // descriptors on Linux, SOCKETs on Windows
};

}  // namespace platform
