// CEthernetCom: the TCP client of one connection (main port 8010 or RS-232 bridge 8000).
// No framing: it sends the caller's bytes as they are, and hands each read's bytes to
// the data hook. Every notification, and so every hook call, runs on the thread of the
// connection's loop; the hooks of one transport never run concurrently. A peer that
// stops answering at the TCP level is given up within platform::kDeadLinkBoundMs,
// logged once and reported as 2, then 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CEthernetCom;
namespace platform {
class EventLoop;
}

using DataReceivedHookFn = void (*)(void* context, int32_t byte_count, CEthernetCom* sender);
using ComEventHookFn = void (*)(void* context, int32_t state, CEthernetCom* sender);

// State codes of StateCommunication.
enum : int32_t {
  kStateClosed = 0,
  kStateOpened = 1,
  kStateError = 2,
  kStateOpening = 3,
  kStateClosing = 4,
};

class CEthernetCom {
 public:
  // What one read takes: the largest answer frame. A read event with more is handed over
  // in several reads, one hook call each.
  static constexpr int32_t kReceiveBufferSize = 720;

  // The hooks are in place before the connection attempt starts (the attempt starts
  // here, at once, and is reported through ComEventHook). Either hook may be null. Every
  // notification runs on `loop`, the connection's.
  CEthernetCom(platform::EventLoop& loop, const std::string& ip_address, int32_t port,
               DataReceivedHookFn data_hook, void* data_context, ComEventHookFn event_hook,
               void* event_context);
  // Disconnect(), then frees the transport. Safe to call from inside one of its hooks.
  ~CEthernetCom();
  CEthernetCom(const CEthernetCom&) = delete;
  CEthernetCom& operator=(const CEthernetCom&) = delete;

  // Sends all bytes from the calling thread; what the socket cannot take at once (a peer
  // that does not read) leaves from the loop once it can, without blocking anyone. False
  // when the socket refused them or too much is waiting already. Failures are logged ("Socket Not
  // active..." / "Cannot Send all Bytes...") and a broken connection is reported as 2 then 0
  // through the event thread, never inside.
  bool SendData(const uint8_t* data, int32_t count);
  // Copies up to *length bytes of the last read notification; *length gets the count.
  // Does not consume. Always true.
  bool GetData(uint8_t* destination, int32_t* length);

  // Closes the connection because its peer is broken, reported through ComEventHook as
  // a socket error: 2, then 0. Safe to call from inside a hook.
  void DropConnection();
  // Disconnects (ComEventHook gets 0 if the connection was open). Once it returns no
  // hook of this transport runs any more. Any thread, any number of times; from inside
  // one of its own hooks it takes effect there and then.
  void Disconnect();

  int32_t StateCommunication() const;
  // Bytes sent that the peer has not acknowledged yet; -1 when the system cannot tell.
  int Unacknowledged() const;
  // Why the socket could not be made (the system's error number; nothing is reported
  // through the hooks then), 0 when it was.
  int OpenError() const;
  const std::string& IPAddress() const { return ip_address_; }

  struct Impl;

 private:
  std::string ip_address_;
  std::shared_ptr<Impl> impl_;
};
