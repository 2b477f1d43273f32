// The bytes of the RS-232 bridge's last read event, and the piece of them the host is
// being handed. A read event may hold up to 65000 bytes; the host is called once per
// piece of at most 360, so that the count it is given is always what it can fetch.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/thread_annotations.h"

class CEthernetCom;

class CRS232Pieces {
 public:
  // Event thread: takes every byte of the sender's last read event; nothing is shown
  // until Show. Returns their count.
  int32_t TakeReadEvent(CEthernetCom& sender);
  // Event thread: makes bytes [start, start + length) of that read event the piece.
  void Show(int32_t start, int32_t length);
  // Any thread: copies up to *length bytes of the piece shown (the one whose callback
  // runs, or ran last); *length gets the count. Does not consume.
  void Copy(uint8_t* destination, int32_t* length);

 private:
  platform::Mutex lock_;  // a host thread may copy while the event thread takes a read event
  std::unique_ptr<uint8_t[]> bytes_ GUARDED_BY(lock_);  // allocated at the first read event
  int32_t start_ GUARDED_BY(lock_) = 0;
  int32_t length_ GUARDED_BY(lock_) = 0;
};
