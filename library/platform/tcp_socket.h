// Non-blocking TCP client socket whose notifications come on the thread of its loop.
//
// Contract between the engine and a backend:
//  - The socket registers itself in the loop it is given, which is its connection's loop;
//    its descriptor or handle never leaves the backend.
//  - Every listener call comes on that loop's thread, never two at once for one socket
//    (nor at once with any other callback of the loop), and none once Close() has
//    returned. A listener may call Close() from inside any of its calls.
//  - Open, Send, Connected and Close may be called from any thread. Nothing here blocks on
//    the network: Send takes what the stack can hold at once, and Close waits only for a
//    callback of this socket in progress on the loop thread (it runs there, inline when
//    called there).
#pragma once

#include <memory>
#include <string>

namespace platform {

class EventLoop;

// A connection whose peer stops acknowledging (cable pulled, power lost, its host gone)
// ends within this bound, reported as OnError with a code for which LinkLost() holds,
// then OnDisconnect. The backend has the stack probe an idle peer and give up on data
// left unacknowledged; a peer that acknowledges but answers slowly is not affected.
inline constexpr int kDeadLinkBoundMs = 10000;

// True when `error_code`, as OnError gives it, says that the peer stopped answering.
bool LinkLost(int error_code);

// What a TcpClientSocket reports.
class TcpSocketListener {
 public:
  virtual ~TcpSocketListener() = default;
  virtual void OnConnect() = 0;
  // The connection has ended: the peer closed it, or it was closed after OnError.
  virtual void OnDisconnect() = 0;
  // A failed connection attempt (no OnDisconnect follows), or a failure of the open
  // connection (OnDisconnect follows, unless the listener closed the socket meanwhile).
  // The code is the system's error number; EMFILE and ENFILE name a lack of descriptors.
  virtual void OnError(int error_code) = 0;
  // Bytes are waiting: the listener takes them with Receive() until it returns 0 (read
  // until empty); what it leaves is announced again.
  virtual void OnRead() = 0;
  // The socket can take bytes again after a Send that took fewer than it was given and a
  // WantWritable() since. Once per WantWritable().
  virtual void OnWritable() {}
};

class TcpClientSocket {
 public:
  TcpClientSocket(EventLoop& loop, TcpSocketListener& listener);
  ~TcpClientSocket();  // Close()
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;

  // Starts connecting to a numeric IPv4 address (no name is looked up) and returns at
  // once; the outcome comes as OnConnect or OnError. False when no attempt could start
  // at all (invalid address or port, no socket, already opened); nothing is reported
  // then, and OpenError() says why (the system's error number, 0 for a bad argument).
  bool Open(const std::string& ipv4_address, int port);
  int OpenError() const;
  // Closes the socket without any notification. Runs on the loop thread (inline when
  // called there, even from inside this socket's own notification).
  void Close();

  // True from just before OnConnect until the connection ends or is closed. Any thread.
  bool Connected() const;
  // Reads at most count bytes without waiting; returns the count read, 0 when nothing
  // more is waiting, -1 on failure. A failure is reported as OnError and OnDisconnect
  // afterwards. Loop thread (from OnRead).
  int Receive(void* buffer, int count);
  // Hands the bytes to the stack without waiting; any thread. Returns the count taken
  // (fewer than count when the stack's buffer is full, possibly 0), 0 when not
  // connected, -1 when refused or failed. A failure other than a full buffer is reported
  // as OnError and OnDisconnect on the loop thread.
  int Send(const void* data, int count);
  // Asks for one OnWritable once the socket can take bytes again. Any thread.
  void WantWritable();
  // Bytes handed to the stack that the peer has not acknowledged yet; 0 when not
  // connected, -1 when the backend cannot tell. Any thread.
  int Unacknowledged() const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
