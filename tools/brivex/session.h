// One connection to a module through the library's C interface. The library calls back
// on its own event thread; every callback only stores what it got under the mutex and
// wakes the main thread, which does all the waiting, always with a deadline.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "library_errors.h"

namespace brivex_cli {

using Clock = std::chrono::steady_clock;

struct Reply {
  Clock::time_point at;
  RegisterImage image;
};

class Session {
 public:
  Session(std::string address_text, std::array<int32_t, 4> address);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the main port or the serial bridge and waits until the library reports the
  // connection as opened (state 1).
  bool OpenMainPort(int timeout_ms, std::string* error);
  bool OpenSerial(int timeout_ms, std::string* error);
  void Close();

  ComID id() const { return id_; }

  // One on-demand exchange: `mark` marks the requests (false when the library refused
  // one), then one send, then the wait for the data callback, whose image is copied.
  bool Exchange(const std::function<bool(ComID)>& mark, int timeout_ms, RegisterImage* image,
                std::string* error);

  enum class Wait { Got, Timeout, Interrupted, Lost };
  // The next data callback of repetitive polling. `interrupted` is checked every 50 ms.
  Wait NextReply(int timeout_ms, const std::function<bool()>& interrupted, Reply* reply);
  // Serial bytes received so far (moved out), waiting at most `wait_ms` for some.
  Wait TakeSerial(int wait_ms, std::vector<uint8_t>* bytes);

  // "no reply from ADDRESS within N ms" plus the library's last error when it changed.
  std::string TimeoutMessage(int timeout_ms) const;

 private:
  bool Open(bool serial, int timeout_ms, std::string* error);
  static void OnMainData(void* user, const RegisterImage* registers, ComID id);
  static void OnSerialData(void* user, int32_t count, ComID id);
  static void OnComEvent(void* user, int32_t state, ComID id);

  std::string address_text_;
  std::array<int32_t, 4> address_;
  ComID id_ = nullptr;
  std::string error_before_;  // the last error when the current wait began

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Reply> replies_;
  std::vector<uint8_t> serial_;
  int32_t state_ = -1;  // last Com_Event state; -1 before any
  bool lost_ = false;   // the connection went down after it was opened
};

}  // namespace brivex_cli
