// TCP client on a non-blocking socket registered in its connection's event loop.
//
// Every change of the socket's registration and every close of its descriptor happens on
// the event thread, so a descriptor number is never released while the loop may still
// act on it; Send from other threads takes fd_mutex_ to see the descriptor alive.
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/event_loop.h"
#include "platform/linux/loop_source.h"

namespace platform {

namespace {

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The stack ends a silent link within kDeadLinkBoundMs: an idle connection is probed
// from 2 s of silence on, once a second, and the connection is given up once nothing
// has been acknowledged for the user time-out (which also bounds the probes, and data
// that waits for its acknowledgement). The 2 s left of the bound cover the probes'
// one-second grain.
void ArmDeadLinkDetection(int fd) {
  const int on = 1;
  const int idle_s = 2;
  const int interval_s = 1;
  const int probes = (kDeadLinkBoundMs / 1000 - idle_s) / interval_s - 2;
  const unsigned int user_timeout_ms = kDeadLinkBoundMs - 2000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace

class TcpClientSocket::Core : public LoopSource, public std::enable_shared_from_this<Core> {
 public:
  Core(EventLoop& loop, TcpSocketListener& listener) : loop_(loop), listener_(listener) {}

  bool Open(const std::string& ipv4_address, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (port < 0 || port > 65535 ||
        inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1)
      return false;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (opened_.exchange(true)) return false;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      open_error_ = errno;
      return false;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ArmDeadLinkDetection(fd);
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
    errno = 0;
    if (!AddSource(loop_, fd, kWritable, shared_from_this())) {
      open_error_ = errno != 0 ? errno : ESHUTDOWN;  // epoll's refusal, or a stopped loop
      std::lock_guard<std::mutex> lock(fd_mutex_);
      close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  int OpenError() const { return open_error_; }

  void Close() {
    loop_.RunSync([this] {
      if (closed_.exchange(true)) return;
      EndConnection();
    });
  }

  bool Connected() const { return connected_.load(); }

  int Receive(void* buffer, int count) {
    if (count <= 0) return 0;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(fd_mutex_);
      if (fd_ < 0 || !connected_) return -1;
      const ssize_t got = recv(fd_, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
      if (got > 0) return static_cast<int>(got);
      if (got == 0) {
        ended_ = true;  // the end of the stream: acted on once the reader has returned
        return 0;
      }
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
    if (WouldBlock(error)) return 0;  // the stack's buffer is full
    ReportFailureLater(error);
    return -1;
  }

  void WantWritable() {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ < 0 || !connected_) return;
    want_writable_ = true;
    ModifySource(loop_, fd_, kReadable | kWritable);
  }

  int Unacknowledged() const {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ < 0 || !connected_) return 0;
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
  }

  void OnReady(uint32_t readiness) override {
    if (closed_) return;
    if (connecting_) {
      OnConnecting(readiness);
      return;
    }
    if (!connected_ || ReportDeferredError()) return;
    if ((readiness & kFailed) != 0) {
      const int error = PendingSocketError();
      if (error != 0) {
        Fail(error);
        return;
      }
    }
    if ((readiness & kWritable) != 0 && want_writable_.exchange(false)) {
      {
        std::lock_guard<std::mutex> lock(fd_mutex_);
        if (fd_ >= 0) ModifySource(loop_, fd_, kReadable);
      }
      listener_.OnWritable();
      if (closed_ || !connected_) return;
    }
    if ((readiness & (kReadable | kHangUp)) == 0) return;
    // The listener reads until the socket is empty; a Receive that gave 0 for the end of
    // the stream ends the connection once it has returned (an end that comes behind the
    // last bytes is announced again, level-triggered).
    listener_.OnRead();
    if (closed_ || !connected_ || !ended_) return;
    EndConnection();
    listener_.OnDisconnect();
  }

 private:
  void OnConnecting(uint32_t readiness) {
    int error = pending_error_ != 0 ? pending_error_ : PendingSocketError();
    if (error == 0 && (readiness & (kFailed | kHangUp)) != 0) error = ECONNREFUSED;
    if (error == 0 && (readiness & kWritable) == 0) return;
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
    ModifySource(loop_, fd, kReadable);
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
    PostToSource(loop_, shared_from_this(), [this] { ReportDeferredError(); });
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
    RemoveSource(loop_, fd);
    std::lock_guard<std::mutex> lock(fd_mutex_);
    // A child forked meanwhile holds a copy of the descriptor: without the shutdown the
    // module would see the connection open until that child exits.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }

  EventLoop& loop_;
  TcpSocketListener& listener_;
  mutable std::mutex fd_mutex_;
  int fd_ = -1;  // guarded by fd_mutex_; changed on the event thread once registered
  std::atomic<bool> opened_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> deferred_error_{0};  // a Send/Receive failure not reported yet
  std::atomic<bool> want_writable_{false};
  std::atomic<int> open_error_{0};
  bool ended_ = false;      // loop thread: a Receive saw the end of the stream
  bool connecting_ = true;  // event thread (written by Open before registration)
  int pending_error_ = 0;   // written by Open before registration
};

TcpClientSocket::TcpClientSocket(EventLoop& loop, TcpSocketListener& listener)
    : core_(std::make_shared<Core>(loop, listener)) {}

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

int TcpClientSocket::Receive(void* buffer, int count) {
  return core_->Receive(buffer, count);
}

int TcpClientSocket::Send(const void* data, int count) {
  return core_->Send(data, count);
}

void TcpClientSocket::WantWritable() {
  core_->WantWritable();
}

int TcpClientSocket::Unacknowledged() const {
  return core_->Unacknowledged();
}

bool LinkLost(int error_code) {
  // The user time-out reports ETIMEDOUT, or the soft error met meanwhile (no neighbour
  // answering, no route any more).
  return error_code == ETIMEDOUT || error_code == EHOSTUNREACH || error_code == ENETUNREACH ||
         error_code == EHOSTDOWN || error_code == ENETDOWN;
}

int TcpClientSocket::OpenError() const {
  return core_->OpenError();
}

}  // namespace platform
