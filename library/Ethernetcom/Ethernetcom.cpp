// CEthernetCom on the platform TCP client socket. Notifications arrive on the library's
// event thread; the transport turns them into state codes and hook calls there.
#include "Ethernetcom/Ethernetcom.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Globalfunctions/error_log.h"
#include "platform/event_loop.h"
#include "platform/tcp_socket.h"

namespace {

constexpr char kNotActiveText[] =
    "Socket Not active\r\nCall first : Vantik_OpenConnection().\t(Vantik_Send)";
constexpr char kSendFailedText[] = "Cannot Send all Bytes.\t(Vantik_Send)";

}  // namespace

struct CEthernetCom::Impl final : platform::TcpSocketListener,
                                  std::enable_shared_from_this<CEthernetCom::Impl> {
  Impl(CEthernetCom& owner_ref, DataReceivedHookFn data_hook_fn, void* data_context_word,
       ComEventHookFn event_hook_fn, void* event_context_word)
      : owner(owner_ref),
        data_hook(data_hook_fn),
        data_context(data_context_word),
        event_hook(event_hook_fn),
        event_context(event_context_word) {}

  // Starts the attempt; state 3 until the outcome is known.
  bool Connect(const std::string& address, int32_t port) {
    if (socket.Connected()) return false;
    state = kStateOpening;
    if (!socket.Open(address, port)) {
      // The attempt could not even start (an invalid address text, for instance): report
      // it as a failed attempt, on the event thread like every other notification.
      std::weak_ptr<Impl> weak = weak_from_this();
      platform::EventLoop::Instance().Post([weak] {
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

  void OnError(int /*error_code*/) override {
    auto keep = shared_from_this();
    SetStateAndNotify(kStateError);
  }

  void OnRead() override {
    auto keep = shared_from_this();
    const int waiting = std::min(socket.BytesWaiting(), kReceiveBufferSize);
    if (waiting <= 0) return;
    int32_t received = 0;
    {
      std::lock_guard<std::mutex> lock(buffer_mutex);
      received = std::max(socket.Receive(receive_buffer, waiting), 0);
      received_length = received;
    }
    // Only bytes that really arrived are announced; a failed receive is reported by the
    // socket as an error and a disconnection instead.
    if (received > 0 && data_hook != nullptr) data_hook(data_context, received, &owner);
  }

  void SetStateAndNotify(int32_t new_state) {
    state = new_state;
    if (event_hook != nullptr) event_hook(event_context, new_state, &owner);
  }

  CEthernetCom& owner;
  const DataReceivedHookFn data_hook;
  void* const data_context;
  const ComEventHookFn event_hook;
  void* const event_context;

  std::atomic<int32_t> state{kStateClosed};
  bool shut_down = false;  // event thread only

  std::mutex buffer_mutex;  // GetData may come from a host thread during a read
  int32_t received_length = 0;
  uint8_t receive_buffer[kReceiveBufferSize];

  platform::TcpClientSocket socket{*this};
};

CEthernetCom::CEthernetCom(const std::string& ip_address, int32_t port,
                           DataReceivedHookFn data_hook, void* data_context,
                           ComEventHookFn event_hook, void* event_context)
    : ip_address_(ip_address),
      impl_(std::make_shared<Impl>(*this, data_hook, data_context, event_hook, event_context)) {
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
  platform::EventLoop::Instance().RunSync([&impl] { impl->Shutdown(); });
}

bool CEthernetCom::SendData(const uint8_t* data, int32_t count) {
  if (!impl_->socket.Connected()) {
    WriteErrorLog(kNotActiveText, ip_address_);
    return false;
  }
  if (count == 0) return true;
  if (count < 0 || data == nullptr || impl_->socket.Send(data, count) != count) {
    WriteErrorLog(kSendFailedText, ip_address_);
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
  platform::EventLoop::Instance().RunSync([&impl] { impl->Drop(); });
}

int32_t CEthernetCom::StateCommunication() const {
  return impl_->state.load();
}
