// Non-blocking TCP client socket whose notifications come on the library's event thread.
#pragma once

#include <memory>
#include <string>

namespace platform {

// What a TcpClientSocket reports. Every call comes on the event thread, never two at
// once for one socket, and none once Close() has returned.
class TcpSocketListener {
 public:
  virtual ~TcpSocketListener() = default;
  virtual void OnConnect() = 0;
  // The connection has ended: the peer closed it, or it was closed after OnError.
  virtual void OnDisconnect() = 0;
  // A failed connection attempt (no OnDisconnect follows), or a failure of the open
  // connection (OnDisconnect follows, unless the listener closed the socket meanwhile).
  virtual void OnError(int error_code) = 0;
  // Bytes are waiting; the listener takes them with Receive().
  virtual void OnRead() = 0;
};

class TcpClientSocket {
 public:
  explicit TcpClientSocket(TcpSocketListener& listener);
  ~TcpClientSocket();  // Close()
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;

  // Starts connecting to a numeric IPv4 address (no name is looked up) and returns at
  // once; the outcome comes as OnConnect or OnError. False when no attempt could start
  // at all (invalid address or port, no socket, already opened); nothing is reported then.
  bool Open(const std::string& ipv4_address, int port);
  // Closes the socket without any notification. Runs on the event thread (inline when
  // called there, even from inside this socket's own notification).
  void Close();

  // True from just before OnConnect until the connection ends or is closed. Any thread.
  bool Connected() const;
  // Bytes waiting to be read; 0 when none or not connected.
  int BytesWaiting() const;
  // Reads at most count bytes without waiting; returns the count read, 0 when nothing
  // came, -1 on failure. A failure is reported as OnError and OnDisconnect afterwards.
  int Receive(void* buffer, int count);
  // Hands the bytes to the stack in one call without waiting; any thread. Returns the
  // count taken, 0 when not connected, -1 when refused or failed. A failure other than
  // a full send buffer is reported as OnError and OnDisconnect on the event thread.
  int Send(const void* data, int count);

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
