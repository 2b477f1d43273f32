// TCP client on a Winsock socket whose notifications come as messages to its loop's
// window (WSAAsyncSelect), in the socket's own turn of the loop.
//
// Every change of the socket's registration and every close of its handle happens with
// the loop held (on its thread, or through RunSync), so a handle is never released while
// the loop may still act on it; Send and Receive take handle_mutex_ to see it alive.
#include "platform/tcp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the two above, whose types it uses.
#include <mstcpip.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/event_loop.h"
#include "platform/win32/loop_backend.h"
#include "platform/win32/winsock.h"

namespace platform {

namespace {

constexpr long kNotifications = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE;
// Reads announced after the peer's close, to take the bytes still waiting: a bound, as
// the listener takes everything at each call anyway.
constexpr int kReadsAfterClose = 1024;

// The listener learns a lack of handles by the names every backend uses.
int ErrorNumber(int wsa_error) {
  return wsa_error == WSAEMFILE || wsa_error == WSAENOBUFS ? EMFILE : wsa_error;
}

// The stack ends a silent link within kDeadLinkBoundMs: an idle connection is probed
// from 2 s of silence on, once a second, and data left unacknowledged is retransmitted
// for at most the bound less the probes' grain.
void ArmDeadLinkDetection(SOCKET handle) {
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = 2000;
  keepalive.keepaliveinterval = 1000;
  DWORD returned = 0;
  WSAIoctl(handle, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
           nullptr);
#ifndef TCP_MAXRT
  constexpr int TCP_MAXRT = 5;
#endif
  const DWORD max_retransmission_s = (kDeadLinkBoundMs - 2000) / 1000;
  setsockopt(handle, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&max_retransmission_s),
             sizeof max_retransmission_s);
}

}  // namespace

class TcpClientSocket::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(EventLoop& loop, TcpSocketListener& listener)
      : loop_(loop.Backend().loop), source_(loop_->AddSource()), listener_(listener) {}

  bool Open(const std::string& ipv4_address, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (port < 0 || port > 65535 ||
        inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1) {
      open_error_ = 0;
      return false;
    }
    address.sin_port = htons(static_cast<u_short>(port));
    if (opened_.exchange(true)) {
      open_error_ = 0;
      return false;
    }
    if (!WinsockReady()) {
      open_error_ = ErrorNumber(WSAGetLastError());
      return false;
    }
    const SOCKET handle =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
      open_error_ = ErrorNumber(WSAGetLastError());
      return false;
    }
    const BOOL on = TRUE;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ArmDeadLinkDetection(handle);
    {
      std::lock_guard<std::mutex> lock(handle_mutex_);
      handle_ = handle;
    }
    // Watching makes the socket non-blocking, so it comes before the attempt.
    std::weak_ptr<Core> weak = weak_from_this();
    if (!loop_->WatchSocket(source_, handle, kNotifications, [weak](WORD event, WORD error) {
          if (auto self = weak.lock()) self->OnNotification(event, error);
        })) {
      open_error_ = ErrorNumber(WSAGetLastError());
      CloseHandle();
      return false;
    }
    if (connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = WSAGetLastError();
      // Refused at once (unreachable network, for instance): reported like a refusal that
      // comes later.
      if (error != WSAEWOULDBLOCK) {
        loop_->Post(source_, [weak, error] {
          if (auto self = weak.lock()) self->OnNotification(FD_CONNECT, static_cast<WORD>(error));
        });
      }
    }
    return true;
  }

  int OpenError() const { return open_error_; }

  void Close() {
    loop_->RunSync([this] {
      if (closed_.exchange(true)) return;
      EndConnection();
    });
  }

  bool Connected() const { return connected_.load(); }

  int Receive(void* buffer, int count) {
    if (count <= 0) return 0;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(handle_mutex_);
      if (handle_ == INVALID_SOCKET || !connected_) return -1;
      const int got = recv(handle_, static_cast<char*>(buffer), count, 0);
      // 0: the end of the stream, which FD_CLOSE reports.
      if (got >= 0) return got;
      error = WSAGetLastError();
    }
    if (error == WSAEWOULDBLOCK) return 0;
    ReportFailureLater(error);
    return -1;
  }

  int Send(const void* data, int count) {
    if (count <= 0) return 0;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(handle_mutex_);
      if (handle_ == INVALID_SOCKET || !connected_) return 0;
      const int sent = send(handle_, static_cast<const char*>(data), count, 0);
      if (sent >= 0) return sent;
      error = WSAGetLastError();
    }
    if (error == WSAEWOULDBLOCK) return 0;  // full: FD_WRITE says when it takes bytes again
    ReportFailureLater(error);
    return -1;
  }

  void WantWritable() {
    want_writable_ = true;
    // Winsock announces FD_WRITE only after a send that would have blocked; asking for the
    // notifications again announces it at once if the socket can take bytes now.
    loop_->RewatchSocket(source_, kNotifications);
  }

 private:
  // Bytes waiting to be read; 0 when none or not connected.
  int BytesWaiting() const {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    u_long waiting = 0;
    if (handle_ == INVALID_SOCKET || ioctlsocket(handle_, FIONREAD, &waiting) != 0) return 0;
    return waiting > 0x7fffffff ? 0x7fffffff : static_cast<int>(waiting);
  }

  // The loop's thread, in this socket's turn.
  void OnNotification(WORD event, WORD error) {
    if (closed_) return;
    switch (event) {
      case FD_CONNECT:
        if (!connecting_) return;
        connecting_ = false;
        if (error != 0) {
          EndConnection();
          listener_.OnError(ErrorNumber(error));
          return;
        }
        connected_ = true;
        listener_.OnConnect();
        return;
      case FD_READ:
        if (!connected_ || ReportDeferredError()) return;
        if (error != 0) {
          Fail(error);
          return;
        }
        listener_.OnRead();
        return;
      case FD_WRITE:
        if (!connected_ || ReportDeferredError()) return;
        if (want_writable_.exchange(false)) listener_.OnWritable();
        return;
      case FD_CLOSE:
        if (!connected_ || ReportDeferredError()) return;
        if (error != 0) {
          Fail(error);
          return;
        }
        // The peer's close comes once; bytes that arrived before it are still waiting.
        for (int i = 0; i < kReadsAfterClose && BytesWaiting() > 0; ++i) {
          listener_.OnRead();
          if (closed_ || !connected_) return;
        }
        EndConnection();
        listener_.OnDisconnect();
        return;
      default:
        return;
    }
  }

  // A failure of the open connection: the error, then the connection is closed.
  void Fail(int error) {
    listener_.OnError(ErrorNumber(error));
    if (closed_ || !connected_) return;  // the listener closed it from inside OnError
    EndConnection();
    listener_.OnDisconnect();
  }

  // Send and Receive may fail on any thread; the report goes through the loop, in this
  // socket's turn, and is dropped if the connection has ended by then. The error is kept
  // so that a notification that comes first reports it too.
  void ReportFailureLater(int error) {
    int none = 0;
    if (!deferred_error_.compare_exchange_strong(none, error)) return;  // already pending
    std::weak_ptr<Core> weak = weak_from_this();
    loop_->Post(source_, [weak] {
      if (auto self = weak.lock(); self && !self->closed_) self->ReportDeferredError();
    });
  }

  bool ReportDeferredError() {
    const int error = deferred_error_.exchange(0);
    if (error == 0 || closed_ || !connected_) return false;
    Fail(error);
    return true;
  }

  // With the loop held: no notification of this socket comes any more, then the handle goes.
  void EndConnection() {
    connected_ = false;
    connecting_ = false;
    loop_->Remove(source_);
    CloseHandle();
  }

  void CloseHandle() {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    if (handle_ == INVALID_SOCKET) return;
    closesocket(handle_);
    handle_ = INVALID_SOCKET;
  }

  const std::shared_ptr<win32::MessageLoop> loop_;
  const std::shared_ptr<win32::MessageLoop::Source> source_;
  TcpSocketListener& listener_;
  mutable std::mutex handle_mutex_;
  SOCKET handle_ = INVALID_SOCKET;  // guarded by handle_mutex_
  int open_error_ = 0;              // the thread that opens
  std::atomic<bool> opened_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> want_writable_{false};
  std::atomic<int> deferred_error_{0};  // a Send/Receive failure not reported yet
  bool connecting_ = true;              // the loop's turn (set before the socket is watched)
};

TcpClientSocket::TcpClientSocket(EventLoop& loop, TcpSocketListener& listener)
    : core_(std::make_shared<Core>(loop, listener)) {}

TcpClientSocket::~TcpClientSocket() {
  Close();
}

bool TcpClientSocket::Open(const std::string& ipv4_address, int port) {
  return core_->Open(ipv4_address, port);
}

int TcpClientSocket::OpenError() const {
  return core_->OpenError();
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
  // Winsock tells the bytes in flight only to programs built for Windows 10 1703 and
  // later (SIO_TCP_INFO); the DLL targets older systems too.
  return -1;
}

bool LinkLost(int error_code) {
  return error_code == WSAETIMEDOUT || error_code == WSAECONNABORTED ||
         error_code == WSAENETRESET || error_code == WSAEHOSTUNREACH ||
         error_code == WSAENETUNREACH;
}

}  // namespace platform
