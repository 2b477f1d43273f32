// A plain UDP socket on an ephemeral port of 127.0.0.1 that answers whoever wrote to it:
// the other end for tests of the library's UDP client, on Linux and on Windows alike.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace testnet {

class LoopbackUdpPeer {
 public:
  LoopbackUdpPeer();  // port() is 0 when no socket could be bound
  ~LoopbackUdpPeer();
  LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
  LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

  uint16_t port() const;
  // Waits (2 s at most) for one datagram, then answers its sender with each of `answers`.
  // The datagram and the sender's port are kept for the test to look at.
  bool AnswerWith(const std::vector<std::vector<uint8_t>>& answers);
  const std::vector<uint8_t>& received() const;
  uint16_t sender_port() const;

  struct Socket;

 private:
  std::unique_ptr<Socket> socket_;
};

}  // namespace testnet
