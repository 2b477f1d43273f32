// TCP client on a non-blocking socket registered in the library's event loop.
//
// Every change of the socket's registration and every close of its descriptor happens on
// the event thread, so a descriptor number is never released while the loop may still
// act on it; Send from other threads takes fd_mutex_ to see the descriptor alive.
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/event_loop.h"

namespace platform {

namespace {

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

class TcpClientSocket::Core : public LoopSource, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(TcpSocketListener& listener) : listener_(listener) {}

  bool Open(const std::string& ipv4_address, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (port < 0 || port > 65535 ||
        inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1)
      return false;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (opened_.exchange(true)) return false;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      // Refused at once (unreachable network, for instance): reported like a refusal
      // that comes later, as soon as the loop looks at the socket.
      pending_error_ = errno;
    }
    {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      fd_ = fd;
    }
    if (!EventLoop::Instance().Add(fd, EPOLLOUT, shared_from_this())) {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  void Close() {
    EventLoop::Instance().RunSync([this] {
      if (closed_.exchange(true)) return;
      EndConnection();
    });
  }

  bool Connected() const { return connected_.load(); }

  int BytesWaiting() const {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    int waiting = 0;
    if (fd_ < 0 || ioctl(fd_, FIONREAD, &waiting) != 0) return 0;
    return waiting;
  }

  int Receive(void* buffer, int count) {
    if (count <= 0) return 0;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      if (fd_ < 0 || !connected_) return -1;
      const ssize_t got = recv(fd_, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
      if (got >= 0) return static_cast<int>(got);
      error = errno;
    }
    if (WouldBlock(error)) return 0;
    ReportFailureLater(error);
    return -1;
  }

  int Send(const void* data, int count) {
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      if (fd_ < 0 || !connected_) return 0;
      const ssize_t sent = send(fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<int>(sent);
      error = errno;
    }
    if (!WouldBlock(error)) ReportFailureLater(error);
    return -1;
  }

  void OnReady(uint32_t events) override {
    if (closed_) return;
    if (connecting_) {
      OnConnecting(events);
      return;
    }
    if (!connected_ || ReportDeferredError()) return;
    if ((events & EPOLLERR) != 0) {
      const int error = PendingSocketError();
      if (error != 0) {
        Fail(error);
        return;
      }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) == 0) return;
    if (BytesWaiting() > 0) {
      listener_.OnRead();
      return;
    }
    // Readable with nothing waiting: the end of the stream, unless a failure hides there.
    char byte = 0;
    ssize_t peeked = 0;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      peeked = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked < 0) error = errno;
    }
    if (peeked > 0) {
      listener_.OnRead();
    } else if (peeked == 0) {
      EndConnection();
      listener_.OnDisconnect();
    } else if (!WouldBlock(error)) {
      Fail(error);
    }
  }

 private:
  void OnConnecting(uint32_t events) {
    int error = pending_error_ != 0 ? pending_error_ : PendingSocketError();
    if (error == 0 && (events & (EPOLLERR | EPOLLHUP)) != 0) error = ECONNREFUSED;
    if (error == 0 && (events & EPOLLOUT) == 0) return;
    connecting_ = false;
    if (error != 0) {
      EndConnection();
      listener_.OnError(error);
      return;
    }
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      fd = fd_;
    }
    EventLoop::Instance().Modify(fd, EPOLLIN | EPOLLRDHUP);
    connected_ = true;
    listener_.OnConnect();
  }

  // A failure of the open connection: the error, then the connection is closed.
  void Fail(int error) {
    listener_.OnError(error);
    if (closed_ || !connected_) return;  // the listener closed it from inside OnError
    EndConnection();
    listener_.OnDisconnect();
  }

  // Send and Receive may fail on any thread; the report goes through the event thread, in
  // this socket's turn, and is dropped if the connection has ended by then.
  // The error is also kept in deferred_error_, so that a readiness notification that
  // comes first reports it too, instead of taking the broken stream for a mere close.
  void ReportFailureLater(int error) {
    int none = 0;
    if (!deferred_error_.compare_exchange_strong(none, error)) return;  // already pending
    EventLoop::Instance().Post(shared_from_this(), [this] { ReportDeferredError(); });
  }

  // Event thread, in this socket's turn.
  bool ReportDeferredError() {
    const int error = deferred_error_.exchange(0);
    if (error == 0 || closed_ || !connected_) return false;
    Fail(error);
    return true;
  }

  int PendingSocketError() const {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    int error = 0;
    socklen_t length = sizeof error;
    if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }

  // Event thread only: unregisters and closes the descriptor.
  void EndConnection() {
    connected_ = false;
    connecting_ = false;
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      fd = fd_;
    }
    if (fd < 0) return;
    EventLoop::Instance().Remove(fd);
    std::lock_guard<std::mutex> lock(fd_mutex_);
    // A child forked meanwhile holds a copy of the descriptor: without the shutdown the
    // module would see the connection open until that child exits.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }

  TcpSocketListener& listener_;
  mutable std::mutex fd_mutex_;
  int fd_ = -1;  // guarded by fd_mutex_; changed on the event thread once registered
  std::atomic<bool> opened_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> deferred_error_{0};  // a Send/Receive failure not reported yet
  bool connecting_ = true;              // event thread (written by Open before registration)
  int pending_error_ = 0;               // written by Open before registration
};

TcpClientSocket::TcpClientSocket(TcpSocketListener& listener)
    : core_(std::make_shared<Core>(listener)) {}

TcpClientSocket::~TcpClientSocket() {
  Close();
}

bool TcpClientSocket::Open(const std::string& ipv4_address, int port) {
  return core_->Open(ipv4_address, port);
}

void TcpClientSocket::Close() {
  core_->Close();
}

bool TcpClientSocket::Connected() const {
  return core_->Connected();
}

int TcpClientSocket::BytesWaiting() const {
  return core_->BytesWaiting();
}

int TcpClientSocket::Receive(void* buffer, int count) {
  return core_->Receive(buffer, count);
}

int TcpClientSocket::Send(const void* data, int count) {
  return core_->Send(data, count);
}

}  // namespace platform
