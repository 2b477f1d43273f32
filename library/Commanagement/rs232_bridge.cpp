// The receive side of an RS-232 bridge connection, on the event thread: the bytes of
// each read event go to the host in pieces of at most 360 bytes, one callback per
// piece, in order. During each callback _Brivex_GetData_RS232 returns that piece.
#include <algorithm>
#include <cstring>

#include "Commanagement/Commanagement.h"
#include "Commanagement/rs232_pieces.h"

int32_t CRS232Pieces::TakeReadEvent(CEthernetCom& sender) {
  platform::MutexLock lock(lock_);
  if (bytes_ == nullptr) bytes_ = std::make_unique<uint8_t[]>(CEthernetCom::kReceiveBufferSize);
  int32_t length = CEthernetCom::kReceiveBufferSize;
  sender.GetData(bytes_.get(), &length);
  start_ = 0;
  length_ = 0;
  return length;
}

void CRS232Pieces::Show(int32_t start, int32_t length) {
  platform::MutexLock lock(lock_);
  start_ = start;
  length_ = length;
}

void CRS232Pieces::Copy(uint8_t* destination, int32_t* length) {
  platform::MutexLock lock(lock_);
  const int32_t count = std::clamp(*length, int32_t{0}, length_);
  if (count > 0) std::memcpy(destination, bytes_.get() + start_, static_cast<size_t>(count));
  *length = count;
}

namespace {
using Act = ConnectionLifecycle::Act;
}  // namespace

void CComManagement::RS232Hook(void* context, int32_t /*byte_count*/, CEthernetCom* sender) {
  auto* self = static_cast<CComManagement*>(context);
  if (self == nullptr || sender == nullptr || !self->lifecycle_.May(Act::DeliverData)) return;
  // Copied out at once: the host may destroy the transport inside a callback, and the
  // next read event would replace its bytes.
  const int32_t total = self->rs232_pieces_.TakeReadEvent(*sender);
  if (!self->host_.HasRS232()) return;
  // The whole read event counts as one callback in progress: a close from another thread
  // waits for it, and a close from inside a callback stops the pieces that remain.
  bool destroyed = false;
  self->lifecycle_.EnterCallback(&destroyed);
  for (int32_t start = 0; start < total; start += kReadChunkSize) {
    // A close has begun (here or on another thread): the rest is not delivered.
    if (!self->lifecycle_.May(Act::DeliverData)) break;
    const int32_t count = std::min(kReadChunkSize, total - start);
    self->rs232_pieces_.Show(start, count);
    self->host_.RS232(count);
    if (destroyed) return;  // this object is gone
  }
  self->lifecycle_.LeaveCallback();
}
