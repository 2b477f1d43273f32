/*
 * Turns the library's callbacks into blocking calls that end with a result or at a deadline. Open
 * registers the static callbacks with this object as their user pointer and waits for state_ to
 * settle; after that, Exchange and NextReply take images from replies_, and TakeSerial takes bytes
 * from serial_. The callbacks fill these under mutex_ and then signal changed_. error_before_
 * keeps an earlier library error text, so that a timeout message adds the library's text only when
 * it differs.
 */
#include "session.h"

#include <cstring>

namespace brivex_cli {
namespace {

// The library delivers at most one reading at a time; this bounds the copy.
constexpr int32_t kSerialChunk = 65536;

}  // namespace

Session::Session(std::string address_text, std::array<int32_t, 4> address)
    : address_text_(std::move(address_text)), address_(address) {}

// The callbacks hold a raw pointer to this object, so the connection must end before the members
// go.
Session::~Session() {
  Close();
}

void Session::Close() {
  // Once this returns no callback of the connection runs any more.
  if (id_ != nullptr) _Brivex_CloseConnection(&id_);
}

bool Session::OpenMainPort(int timeout_ms, std::string* error) {
  return Open(false, timeout_ms, error);
}

bool Session::OpenSerial(int timeout_ms, std::string* error) {
  return Open(true, timeout_ms, error);
}

bool Session::Open(bool serial, int timeout_ms, std::string* error) {
  // A failed connection sets no text of its own: one already there is not about it.
  const std::string error_before_open = LibraryLastError();
  bool opened = serial ? _Brivex_OpenConnection_RS232(address_.data(), &Session::OnSerialData, this,
                                                      &Session::OnComEvent, this, &id_)
                       : _Brivex_OpenConnection_MAINPORT(address_.data(), &Session::OnMainData,
                                                         this, &Session::OnComEvent, this, &id_);
  if (!opened) {
    *error = OpenFailure(address_text_);
    return false;
  }
  std::unique_lock lock(mutex_);
  // The condition is tested before the first sleep, so an event that came before the lock was
  // taken is not missed. The initial -1 keeps the wait going.
  bool settled = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return state_ == 1 || state_ == 0 || state_ == 2; });
  if (settled && state_ == 1) {
    error_before_ = LibraryLastError();
    return true;
  }
  const int port = serial ? 8000 : 8010;
  if (!settled) {
    *error = "no TCP connection to " + address_text_ + ":" + std::to_string(port) + " within " +
             std::to_string(timeout_ms) + " ms";
  } else {
    const std::string last = LibraryLastError();
    *error = FailureText(brivex_host::DescribeFailedConnection(
        address_text_, port, state_, last != error_before_open ? last : std::string()));
  }
  return false;
}

bool Session::Exchange(const std::function<bool(ComID)>& mark, int timeout_ms, RegisterImage* image,
                       std::string* error) {
  {
    // Drops images left from earlier, such as a reply that came after its exchange had timed out;
    // the wait below would take it as this answer.
    std::lock_guard lock(mutex_);
    replies_.clear();
  }
  error_before_ = LibraryLastError();
  if (!mark(id_) || !_Brivex_SendData_MAINPORT(id_)) {
    *error = LibraryLastError();
    return false;
  }
  Reply reply;
  switch (NextReply(timeout_ms, nullptr, &reply)) {
    case Wait::Got:
      *image = reply.image;
      return true;
    case Wait::Lost:
      *error = "connection to " + address_text_ + " lost";
      return false;
    default:
      *error = TimeoutMessage(timeout_ms);
      return false;
  }
}

Session::Wait Session::NextReply(int timeout_ms, const std::function<bool()>& interrupted,
                                 Reply* reply) {
  // Fixed once, so that wake-ups without a reply do not extend the wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  while (replies_.empty()) {
    // Tested only when the queue is empty: replies that came before a loss are still handed out.
    if (lost_) return Wait::Lost;
    // Runs with mutex_ held, so it must not call session methods that lock it.
    if (interrupted && interrupted()) return Wait::Interrupted;
    auto now = Clock::now();
    if (now >= deadline) return Wait::Timeout;
    // With 20 ms left it sleeps 20 ms, with 200 ms left 50 ms.
    changed_.wait_for(lock,
                      std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  *reply = replies_.front();
  replies_.pop_front();
  return Wait::Got;
}

Session::Wait Session::TakeSerial(int wait_ms, std::vector<uint8_t>* bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                    [&] { return !serial_.empty() || lost_; });
  // Bytes go before the loss here too; they are appended to what the caller's vector already
  // holds.
  if (!serial_.empty()) {
    bytes->insert(bytes->end(), serial_.begin(), serial_.end());
    serial_.clear();
    return Wait::Got;
  }
  return lost_ ? Wait::Lost : Wait::Timeout;
}

std::string Session::TimeoutMessage(int timeout_ms) const {
  std::string message =
      "no reply from " + address_text_ + " within " + std::to_string(timeout_ms) + " ms";
  std::string last = LibraryLastError();
  if (last != error_before_) message += "\n  library: " + last;
  return message;
}

void Session::OnMainData(void* user, const RegisterImage* registers, ComID) {
  auto* self = static_cast<Session*>(user);
  Reply reply;
  // Taken before the lock, so that waiting for the mutex does not delay the time stamp.
  reply.at = Clock::now();
  std::memcpy(&reply.image, registers, sizeof(RegisterImage));
  {
    std::lock_guard lock(self->mutex_);
    self->replies_.push_back(reply);
  }
  self->changed_.notify_all();
}

void Session::OnSerialData(void* user, int32_t, ComID id) {
  auto* self = static_cast<Session*>(user);
  // The bytes of this reading stay available only until the next one: fetch them here.
  std::vector<uint8_t> chunk(kSerialChunk);
  // Goes in as the buffer's capacity and comes back as the number of bytes read.
  int32_t length = kSerialChunk;
  if (!_Brivex_GetData_RS232(chunk.data(), &length, id) || length <= 0) return;
  {
    std::lock_guard lock(self->mutex_);
    self->serial_.insert(self->serial_.end(), chunk.begin(), chunk.begin() + length);
  }
  self->changed_.notify_all();
}

void Session::OnComEvent(void* user, int32_t state, ComID) {
  auto* self = static_cast<Session*>(user);
  {
    std::lock_guard lock(self->mutex_);
    // Must run before state_ is overwritten. Only leaving state 1 counts as a loss: going from -1
    // to 2 is a failed open, which Open reports itself.
    if (self->state_ == 1 && state != 1) self->lost_ = true;
    self->state_ = state;
  }
  self->changed_.notify_all();
}

}  // namespace brivex_cli
