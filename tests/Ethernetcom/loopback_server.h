// A one-connection TCP server on 127.0.0.1 with an ephemeral port, for transport tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

class LoopbackServer {
 public:
  explicit LoopbackServer(int backlog = 4) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listen_fd_, backlog) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LoopbackServer() {
    CloseConnection(false);
    close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

  bool Accept(int timeout_ms = 5000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return conn_fd_ >= 0;
  }

  // Sends everything, waiting at most timeout_ms in total for room.
  bool SendAll(const void* data, size_t size, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const ssize_t sent = send(conn_fd_, bytes, size, MSG_NOSIGNAL);
      if (sent > 0) {
        bytes += sent;
        size -= static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitFor(POLLOUT, deadline)) return false;
    }
    return true;
  }

  // True once every byte sent has been acknowledged: it all waits in the client's socket.
  bool WaitAllDelivered(int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int round = 0; round < 10000; ++round) {
      int unacked = 0;
      if (ioctl(conn_fd_, SIOCOUTQ, &unacked) != 0) return false;
      if (unacked == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd none{-1, 0, 0};
      poll(&none, 1, 1);  // the ack comes from the kernel alone: nothing to wait on but time
    }
    return false;
  }

  // Receives whatever comes until the client closes; true when it did within the time.
  bool WaitPeerClosed(int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t sink[4096];
    for (;;) {
      const ssize_t got = recv(conn_fd_, sink, sizeof sink, 0);
      if (got == 0) return true;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET;
      if (got < 0 && !WaitFor(POLLIN, deadline)) return false;
    }
  }

  // Waits for bytes from the client and returns what one receive gives (-1 on failure).
  ssize_t Receive(void* buffer, size_t size, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!WaitFor(POLLIN, deadline)) return -1;
    return recv(conn_fd_, buffer, size, 0);
  }

  // A client connection that the server never accepts, to fill its accept queue.
  class Filler {
   public:
    explicit Filler(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Filler() { close(fd_); }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;
    bool connected() const { return connected_; }

   private:
    int fd_;
    bool connected_ = false;
  };

  // reset = true closes with an RST instead of a FIN.
  void CloseConnection(bool reset) {
    if (conn_fd_ < 0) return;
    if (reset) {
      linger hard{1, 0};
      setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(conn_fd_);
    conn_fd_ = -1;
  }

 private:
  bool WaitFor(short what, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_fd_, what, 0};
    return poll(&p, 1, static_cast<int>(left.count())) == 1;
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
};
