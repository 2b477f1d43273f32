/*
 * Gives the same loopback peer on Winsock: the constructor starts the library, binds a socket and
 * learns its port, and AnswerWith() stores one datagram and replies to its sender. The results
 * stay in the Socket object until the next datagram replaces them. The library must be started
 * before the first socket call and released after the socket is closed.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/loopback_udp_peer.h"

namespace testnet {

struct LoopbackUdpPeer::Socket {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  std::vector<uint8_t> received;
  uint16_t sender_port = 0;
};

LoopbackUdpPeer::LoopbackUdpPeer() : socket_(std::make_unique<Socket>()) {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;  // balanced in the destructor
  socket_->s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof local;
  // Binding with port 0 lets the system pick a free one, and getsockname() reads it back. If any
  // step fails, port stays 0.
  if (socket_->s != INVALID_SOCKET &&
      ::bind(socket_->s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::getsockname(socket_->s, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    socket_->port = ntohs(local.sin_port);
  }
  // Winsock takes this timeout as a DWORD in milliseconds, where POSIX takes a timeval.
  DWORD wait_ms = 2000;
  ::setsockopt(socket_->s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms),
               sizeof wait_ms);
}

LoopbackUdpPeer::~LoopbackUdpPeer() {
  if (socket_->s != INVALID_SOCKET) ::closesocket(socket_->s);
  ::WSACleanup();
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
  // A datagram longer than 256 bytes makes recvfrom() fail here, so AnswerWith() returns false and
  // received() keeps its earlier content.
  char buffer[256];
  sockaddr_in from{};
  int size = sizeof from;
  int got =
      ::recvfrom(socket_->s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
  if (got == SOCKET_ERROR) return false;
  socket_->received.assign(buffer, buffer + got);
  socket_->sender_port = ntohs(from.sin_port);
  for (const auto& a : answers) {
    if (::sendto(socket_->s, reinterpret_cast<const char*>(a.data()), static_cast<int>(a.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), size) == SOCKET_ERROR)
      return false;
  }
  return true;
}

}  // namespace testnet
