// Helpers of the Windows platform tests: a loopback TCP peer, a host thread with a window
// that pumps its messages, and bounded waits.
#pragma once

#include <winsock2.h>  // before windows.h, which it includes
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace win32_test {

using Clock = std::chrono::steady_clock;
// Every wait of these tests gives up after this long: a hang becomes a failure.
constexpr auto kPatience = std::chrono::seconds(30);

inline void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A one-connection server on 127.0.0.1 with an ephemeral port; blocking calls with bounds.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    StartWinsock();
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~LoopbackPeer() {
    Drop();
    closesocket(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }

  bool Accept() {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_, &ready);
    timeval patience{static_cast<long>(kPatience.count()), 0};
    if (select(0, &ready, nullptr, nullptr, &patience) != 1) return false;
    connection_ = accept(listener_, nullptr, nullptr);
    return connection_ != INVALID_SOCKET;
  }
  bool Send(const void* data, int size) {
    return send(connection_, static_cast<const char*>(data), size, 0) == size;
  }
  // Receives exactly size bytes, or fails after kPatience.
  bool Receive(void* data, int size) {
    const DWORD patience = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count());
    setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience),
               sizeof patience);
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      const int got = recv(connection_, bytes, size, 0);
      if (got <= 0) return false;
      bytes += got;
      size -= got;
    }
    return true;
  }
  // True once the client has closed its end (the end of the stream, within kPatience).
  bool SeesClose() {
    char byte = 0;
    const DWORD patience = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count());
    setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience),
               sizeof patience);
    return recv(connection_, &byte, 1, 0) == 0;
  }
  void Drop() {
    if (connection_ == INVALID_SOCKET) return;
    closesocket(connection_);
    connection_ = INVALID_SOCKET;
  }
  // A port on which nothing listens (bound once, then released).
  static int ClosedPort() {
    LoopbackPeer peer;
    const int port = peer.port();
    return port;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET connection_ = INVALID_SOCKET;
  int port_ = 0;
};

// A host thread that owns a window and pumps its messages, as a Windows program's user
// interface thread does. Work handed to it runs there between messages.
class WindowThread {
 public:
  WindowThread() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr);
      thread_id_ = GetCurrentThreadId();
      ready.set_value();
      Pump();
      DestroyWindow(window_);
    });
    started.wait();
  }
  ~WindowThread() {
    // Once ended (EndBlocked), its id may belong to another thread already.
    if (!thread_.joinable()) return;
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  DWORD id() const { return thread_id_; }

  // Runs fn on the thread, between two messages, and waits for it.
  template <typename Fn>
  auto Run(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = [&task] { task(); };
    }
    PostThreadMessageW(thread_id_, kRunMessage, 0, 0);
    if (result.wait_for(kPatience) != std::future_status::ready) std::abort();
    return result.get();
  }

  // Keeps the thread from pumping until Release: a host blocked outside any callback.
  void Block() {
    std::unique_lock<std::mutex> lock(mutex_);
    blocked_ = false;
    work_ = [this] {
      std::unique_lock<std::mutex> inner(mutex_);
      blocked_ = true;
      cv_.notify_all();
      cv_.wait_for(inner, kPatience, [this] { return !blocked_; });
    };
    lock.unlock();
    PostThreadMessageW(thread_id_, kRunMessage, 0, 0);
    lock.lock();
    cv_.wait_for(lock, kPatience, [this] { return blocked_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = false;
    cv_.notify_all();
  }
  // After Block: the thread ends without pumping again, so the messages posted to it
  // meanwhile are never handled (a host thread that simply returns). Returns once it has
  // ended.
  void EndBlocked() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end_blocked_ = true;
      blocked_ = false;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  static constexpr UINT kRunMessage = WM_APP + 0x3f00;

  void Pump() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == nullptr && message.message == kRunMessage) {
        std::function<void()> work;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          work.swap(work_);
        }
        if (work) work();
        if (EndedBlocked()) return;
        continue;
      }
      DispatchMessageW(&message);
    }
  }

  bool EndedBlocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_blocked_;
  }

  std::thread thread_;
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool blocked_ = false;
  bool end_blocked_ = false;
};

// Waits until pred holds, for at most kPatience; pred is checked under the lock.
template <typename Pred>
bool WaitUntil(std::mutex& mutex, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, kPatience, pred);
}

}  // namespace win32_test
