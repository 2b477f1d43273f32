// The Linux backend's registration of descriptors in a loop (epoll, level-triggered).
// Only the backend's own sockets use it; the engine sees sockets and timers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event_loop.h"

namespace platform {

// A registered descriptor. Its callbacks run on the loop thread, one at a time.
class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // readiness: Readiness flags.
  virtual void OnReady(uint32_t readiness) = 0;
};

// Registers fd for the Readiness flags wanted (kReadable, kWritable); false when the loop
// has stopped, fd is registered already or epoll refuses it.
bool AddSource(EventLoop& loop, int fd, uint32_t wanted, std::shared_ptr<LoopSource> source);
bool ModifySource(EventLoop& loop, int fd, uint32_t wanted);
// After it returns, no callback of this source is running or will run, except the one
// that called it from the loop thread itself, which finishes normally. An fd that is not
// registered is ignored.
void RemoveSource(EventLoop& loop, int fd);
// Runs fn on the loop thread in the source's turn; dropped if the source has been
// removed first.
void PostToSource(EventLoop& loop, const std::shared_ptr<LoopSource>& source,
                  std::function<void()> fn);

}  // namespace platform
