// UDP client for the connectionless module services: broadcast allowed, an ephemeral
// local port, sends to a host and port, and a receive that waits a bounded time for
// one datagram. No operation throws; failures are results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  void Close();
  bool IsOpen() const { return handle_ != kNoSocket; }

  // Sends one datagram to a dotted IPv4 address; false on any failure.
  bool SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t size);
  // Waits at most timeout_ms for one datagram of at most `capacity` bytes. Nothing is
  // ever stored past `capacity`; a larger datagram is consumed and reported Truncated.
  UdpReceiveResult Receive(uint8_t* buffer, size_t capacity, int timeout_ms);

 private:
  static constexpr std::intptr_t kNoSocket = -1;
  std::intptr_t handle_ = kNoSocket;  // a descriptor on Linux, a SOCKET on Windows
};

}  // namespace platform
