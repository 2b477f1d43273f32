// CEthernetCom on the platform TCP client socket. Notifications arrive on the thread of
// the connection's loop; the transport turns them into state codes and hook calls there.
#include "Ethernetcom/Ethernetcom.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "Globalfunctions/error_log.h"
#include "Globalfunctions/fault_log.h"
#include "platform/event_loop.h"
#include "platform/tcp_socket.h"

namespace {

constexpr char kNotActiveText[] =
    "Socket Not active\r\nCall first : Vantik_OpenConnection().\t(Vantik_Send)";
constexpr char kSendFailedText[] = "Cannot Send all Bytes.\t(Vantik_Send)";
// Reads per notification before the loop serves the other connections: a flooding peer
// gets its turn again at once (level-triggered) but cannot hold the loop.
constexpr int kReadsPerTurn = 16;
// Bytes that may wait for the loop to finish their send before further sends are
// refused: far more than the requests of one exchange, so only a peer that stopped
// reading hits it.
constexpr size_t kMaxUnsent = 64 * 1024;

}  // namespace

struct CEthernetCom::Impl final : platform::TcpSocketListener,
                                  std::enable_shared_from_this<CEthernetCom::Impl> {
  Impl(platform::EventLoop& loop_ref, CEthernetCom& owner_ref, DataReceivedHookFn data_hook_fn,
       void* data_context_word, ComEventHookFn event_hook_fn, void* event_context_word)
      : loop(loop_ref),
        owner(owner_ref),
        data_hook(data_hook_fn),
        data_context(data_context_word),
        event_hook(event_hook_fn),
        event_context(event_context_word) {}

  // Starts the attempt; state 3 until the outcome is known.
  bool Connect(const std::string& address, int32_t port) {
    if (socket.Connected()) return false;
    state = kStateOpening;
    if (!socket.Open(address, port)) {
      open_error = socket.OpenError();
      // A socket the system could not make is the opener's to report (OpenError). An
      // attempt that could not even start otherwise (an invalid address text, for
      // instance) is reported as a failed attempt, on the loop thread like every other
      // notification.
      if (open_error != 0) return true;
      std::weak_ptr<Impl> weak = weak_from_this();
      loop.Post([weak] {
        if (auto self = weak.lock(); self && !self->shut_down) self->OnError(0);
      });
    }
    return true;
  }

  // Event thread. Disconnects; a connection that was open reports 0 once; afterwards no
  // hook runs any more.
  void Shutdown() {
    if (shut_down) return;
    shut_down = true;
    state = kStateClosing;
    const bool was_connected = socket.Connected();
    socket.Close();
    {
      std::lock_guard<std::mutex> lock(send_mutex);
      unsent.clear();
    }
    if (was_connected) SetStateAndNotify(kStateClosed);
  }

  // Event thread. Gives up a connection whose peer the engine found broken: reported as
  // a socket error, 2 then 0. A host that closes the connection when it hears the 2
  // hears no 0.
  void Drop() {
    if (shut_down || !socket.Connected()) return;
    auto keep = shared_from_this();
    socket.Close();
    SetStateAndNotify(kStateError);
    if (!shut_down) SetStateAndNotify(kStateClosed);
  }

  void OnConnect() override {
    auto keep = shared_from_this();  // a hook may destroy the transport
    SetStateAndNotify(kStateOpened);
  }

  void OnDisconnect() override {
    auto keep = shared_from_this();
    SetStateAndNotify(kStateClosed);
  }

  void OnError(int error_code) override {
    auto keep = shared_from_this();
    if (state == kStateOpened && platform::LinkLost(error_code)) {
      WriteErrorLog("Connection lost: no answer from the module for " +
                        std::to_string(platform::kDeadLinkBoundMs / 1000) + " s\t(Com_Event)",
                    owner.IPAddress());
    }
    SetStateAndNotify(kStateError);
  }

  // Reads until nothing is left (or its turn is over), one hook call per read. A read that
  // did not fill the buffer has emptied the socket: asking again would only meet EAGAIN,
  // and bytes that come later are reported again by the loop.
  void OnRead() override {
    auto keep = shared_from_this();
    for (int reads = 0; reads < kReadsPerTurn && !shut_down; ++reads) {
      int32_t received = 0;
      {
        std::lock_guard<std::mutex> lock(buffer_mutex);
        received = socket.Receive(receive_buffer, kReceiveBufferSize);
        if (received > 0) received_length = received;
      }
      // Only bytes that really arrived are announced; a failed receive is reported by the
      // socket as an error and a disconnection instead.
      if (received <= 0) return;
      if (data_hook != nullptr) data_hook(data_context, received, &owner);
      if (received < kReceiveBufferSize) return;
    }
  }

  // Any thread. Hands the bytes to the socket; what it cannot take at once waits here,
  // behind anything still waiting, and leaves from the loop once the socket can take it.
  bool Send(const uint8_t* data, int32_t count) {
    std::lock_guard<std::mutex> lock(send_mutex);
    int32_t taken = 0;
    if (unsent.empty()) {
      taken = socket.Send(data, count);
      if (taken < 0) return false;
      if (taken == count) return true;
    }
    // Refused whole or taken whole: a peer never gets part of a send. What the socket
    // has taken is already on its way, so the rest is kept however long it is.
    const bool was_waiting = !unsent.empty();
    if (was_waiting && unsent.size() + static_cast<size_t>(count) > kMaxUnsent) return false;
    unsent.insert(unsent.end(), data + taken, data + count);
    if (!was_waiting) socket.WantWritable();
    return true;
  }

  void OnWritable() override {
    std::lock_guard<std::mutex> lock(send_mutex);
    if (unsent.empty()) return;
    const int taken = socket.Send(unsent.data(), static_cast<int>(unsent.size()));
    if (taken < 0) {
      unsent.clear();  // the failure is reported by the socket
      return;
    }
    unsent.erase(unsent.begin(), unsent.begin() + taken);
    if (!unsent.empty()) socket.WantWritable();
  }

  void SetStateAndNotify(int32_t new_state) {
    state = new_state;
    if (event_hook != nullptr) event_hook(event_context, new_state, &owner);
  }

  platform::EventLoop& loop;
  CEthernetCom& owner;
  const DataReceivedHookFn data_hook;
  void* const data_context;
  const ComEventHookFn event_hook;
  void* const event_context;

  std::atomic<int32_t> state{kStateClosed};
  bool shut_down = false;  // event thread only
  std::atomic<int> open_error{0};

  // Sends refused because the connection is not open, or because too much waits.
  CRepeatedFault not_active_log;
  CRepeatedFault send_failed_log;

  std::mutex send_mutex;        // keeps sends of several threads and the flush in order
  std::vector<uint8_t> unsent;  // guarded by send_mutex

  std::mutex buffer_mutex;  // GetData may come from a host thread during a read
  int32_t received_length = 0;
  uint8_t receive_buffer[kReceiveBufferSize];

  platform::TcpClientSocket socket{loop, *this};
};

CEthernetCom::CEthernetCom(platform::EventLoop& loop, const std::string& ip_address, int32_t port,
                           DataReceivedHookFn data_hook, void* data_context,
                           ComEventHookFn event_hook, void* event_context)
    : ip_address_(ip_address),
      impl_(
          std::make_shared<Impl>(loop, *this, data_hook, data_context, event_hook, event_context)) {
  impl_->Connect(ip_address_, port);
}

CEthernetCom::~CEthernetCom() {
  Disconnect();
  // A notification that called us stays alive through its own reference until it returns.
  impl_.reset();
}

void CEthernetCom::Disconnect() {
  // On the event thread, so that the closing hook call keeps the one-thread rule and no
  // notification of this transport can be in progress meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  impl->loop.RunSync([&impl] { impl->Shutdown(); });
}

bool CEthernetCom::SendData(const uint8_t* data, int32_t count) {
  if (!impl_->socket.Connected()) {
    impl_->not_active_log.Report(kNotActiveText, ip_address_);
    return false;
  }
  if (count == 0) return true;
  if (count < 0 || data == nullptr || !impl_->Send(data, count)) {
    impl_->send_failed_log.Report(kSendFailedText, ip_address_);
    return false;
  }
  return true;
}

bool CEthernetCom::GetData(uint8_t* destination, int32_t* length) {
  if (length == nullptr) return true;
  std::lock_guard<std::mutex> lock(impl_->buffer_mutex);
  int32_t count = std::clamp(*length, int32_t{0}, impl_->received_length);
  if (destination == nullptr) count = 0;
  if (count > 0) std::memcpy(destination, impl_->receive_buffer, static_cast<size_t>(count));
  *length = count;
  return true;
}

void CEthernetCom::DropConnection() {
  std::shared_ptr<Impl> impl = impl_;
  impl->loop.RunSync([&impl] { impl->Drop(); });
}

int CEthernetCom::OpenError() const {
  return impl_->open_error.load();
}

int32_t CEthernetCom::StateCommunication() const {
  return impl_->state.load();
}

int CEthernetCom::Unacknowledged() const {
  return impl_->socket.Unacknowledged();
}
