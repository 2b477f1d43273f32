/*
 * Keeps one UDP socket for the life of the object, with the last datagram received and its
 * sender's port beside it. The constructor binds and learns the port, which a test hands to the
 * client under test. AnswerWith() then blocks until that client has written, so the client must
 * send first or from another thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_udp_peer.h"

namespace testnet {

struct LoopbackUdpPeer::Socket {
  int fd = -1;
  uint16_t port = 0;
  std::vector<uint8_t> received;
  uint16_t sender_port = 0;
};

LoopbackUdpPeer::LoopbackUdpPeer() : socket_(std::make_unique<Socket>()) {
  socket_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  // The port in local is still 0, which lets the system choose one; getsockname() then writes the
  // choice back into local.
  if (socket_->fd >= 0 &&
      ::bind(socket_->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::getsockname(socket_->fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    socket_->port = ntohs(local.sin_port);
  }
  // After 2 s without a datagram recvfrom() fails, and AnswerWith() returns false instead of
  // hanging the test.
  timeval wait{2, 0};
  ::setsockopt(socket_->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

LoopbackUdpPeer::~LoopbackUdpPeer() {
  if (socket_->fd >= 0) ::close(socket_->fd);
}

uint16_t LoopbackUdpPeer::port() const {
  return socket_->port;
}
const std::vector<uint8_t>& LoopbackUdpPeer::received() const {
  return socket_->received;
}
uint16_t LoopbackUdpPeer::sender_port() const {
  return socket_->sender_port;
}

bool LoopbackUdpPeer::AnswerWith(const std::vector<std::vector<uint8_t>>& answers) {
  // A datagram longer than 256 bytes is cut to that length, and the rest is lost.
  uint8_t buffer[256];
  sockaddr_in from{};
  socklen_t size = sizeof from;
  ssize_t got =
      ::recvfrom(socket_->fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
  if (got < 0) return false;
  socket_->received.assign(buffer, buffer + got);
  socket_->sender_port = ntohs(from.sin_port);
  for (const auto& a : answers) {
    if (::sendto(socket_->fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), size) < 0)
      return false;
  }
  return true;
}

}  // namespace testnet
