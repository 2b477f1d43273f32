// What the Windows event loop is made of, for the sockets and timers that register in it.
#pragma once

#include <atomic>
#include <memory>

#include "platform/event_loop.h"
#include "platform/win32/message_loop.h"

namespace platform {

struct EventLoop::Impl {
  std::shared_ptr<win32::MessageLoop> loop;
  std::atomic<bool> stopped{false};
};

}  // namespace platform
