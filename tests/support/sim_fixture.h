// Shared test fixtures: a simulated module on a free loopback address, and small
// blocking clients for its TCP and UDP ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivex_sim/simulated_module.h"

namespace brivex::test {

// Starts a simulated module on a random 127.a.b.c address (never 127.0.0.1), trying
// other addresses when one is taken (bounded). Null, with a test failure, when none works.
std::unique_ptr<brivex::sim::SimulatedModule> StartSimulatorOnFreeLoopback(
    brivex::sim::Options base = {});

// A random loopback address other than 127.0.0.1 (nothing is checked about it).
std::string RandomLoopbackAddress();

using Bytes = std::vector<uint8_t>;

// A blocking TCP client with bounded waits.
class TcpClient {
 public:
  // Connected client, or null when the connection failed within the timeout.
  static std::unique_ptr<TcpClient> Connect(
      const std::string& address, uint16_t port,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool Send(const Bytes& bytes);
  // Bytes of one read event (one recv), or nullopt when nothing came in time; an empty
  // vector means the peer closed the connection.
  std::optional<Bytes> ReadOnce(std::chrono::milliseconds timeout);
  // Reads until `count` bytes have come (or the time or the connection ran out).
  Bytes ReadExactly(size_t count, std::chrono::milliseconds timeout);
  // Reads one whole frame, cut by its length field; nullopt when it did not complete.
  std::optional<Bytes> ReadFrame(std::chrono::milliseconds timeout);
  // True when the peer closes the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  explicit TcpClient(int fd) : fd_(fd) {}
  int fd_;
  Bytes pending_;  // bytes read beyond what a caller took
};

// Sends one datagram to address:port from an ephemeral loopback port and returns the
// first datagram that comes back within the timeout.
std::optional<Bytes> UdpExchange(
    const std::string& address, uint16_t port, const Bytes& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
// The same, but keeps reading until `count` datagrams have come or the time ran out.
std::vector<Bytes> UdpExchangeAll(
    const std::string& address, uint16_t port, const Bytes& request, size_t count,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace brivex::test
