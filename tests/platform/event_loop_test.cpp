/*
 * Exercises the process-wide event loop through nested synchronous calls, source removal and work
 * posted to a source. The source is backed by an eventfd that is never read, so once written it
 * stays readable and a callback that outlives its removal would show up in the call count. Events
 * hold the loop or a callback at a chosen point, and an empty synchronous call flushes what was
 * queued before the counts are checked.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>

#include "platform/event.h"
#include "platform/linux/loop_source.h"

namespace {

using platform::Event;
using platform::EventLoop;
using platform::WaitResult;

// An eventfd made readable on demand; its callback counts and may run a test action.
class TestSource : public platform::LoopSource {
 public:
  TestSource() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TestSource() override { close(fd); }

  void MakeReadable() {
    // An eventfd write takes an 8-byte integer and adds it to the counter, which makes the
    // descriptor readable.
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  void OnReady(uint32_t) override {
    ++calls;
    if (!EventLoop::Instance().InLoopWork()) off_loop = true;
    if (action) action();
    // Set last, so a test woken by it knows that the action, including a removal made inside it,
    // has finished.
    called.Set();
  }

  const int fd;
  std::atomic<int> calls{0};
  std::atomic<bool> off_loop{false};
  std::function<void()> action;  // set before registration
  Event called{false};
};

// Everything queued before this point has run on the loop.
void Barrier() {
  EventLoop::Instance().RunSync([] {});
}

TEST(EventLoop, RunSyncRunsOnTheLoopAndNestsInline) {
  auto& loop = EventLoop::Instance();
  EXPECT_FALSE(loop.InLoopWork());
  bool on_loop = false;
  bool nested_ran = false;
  loop.RunSync([&] {
    on_loop = loop.InLoopWork();
    loop.RunSync([&] { nested_ran = true; });  // must not wait for itself
  });
  EXPECT_TRUE(on_loop);
  EXPECT_TRUE(nested_ran);
}

TEST(EventLoop, RemoveWaitsForTheCallbackInProgress) {
  auto& loop = EventLoop::Instance();
  auto source = std::make_shared<TestSource>();
  Event entered(false);
  Event release(false);
  std::atomic<bool> callback_done{false};
  source->action = [&] {
    entered.Set();
    release.Wait(10000);
    callback_done = true;
  };
  ASSERT_TRUE(platform::AddSource(loop, source->fd, platform::kReadable, source));
  source->MakeReadable();
  ASSERT_EQ(entered.Wait(5000), WaitResult::Signaled);

  // Removal runs on its own thread because it blocks until the callback ends, and the callback
  // waits for the release this thread gives below.
  auto removed = std::async(std::launch::async, [&] {
    platform::RemoveSource(loop, source->fd);
    return callback_done.load();
  });
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout)
      << "Remove returned while the callback was still running";
  release.Set();
  EXPECT_TRUE(removed.get());

  // Still readable (never drained), yet no callback comes any more.
  Barrier();
  // A second round trip gives the loop another chance to report the descriptor.
  Barrier();
  EXPECT_EQ(source->calls, 1);
  EXPECT_FALSE(source->off_loop);
}

TEST(EventLoop, RemoveFromItsOwnCallbackStopsFurtherCallbacks) {
  auto& loop = EventLoop::Instance();
  auto source = std::make_shared<TestSource>();
  // Waiting for the callback in progress would deadlock here, since the caller is that callback.
  source->action = [&] { platform::RemoveSource(loop, source->fd); };
  ASSERT_TRUE(platform::AddSource(loop, source->fd, platform::kReadable, source));
  source->MakeReadable();  // level-triggered and never drained
  ASSERT_EQ(source->called.Wait(5000), WaitResult::Signaled);
  Barrier();
  Barrier();
  EXPECT_EQ(source->calls, 1);
}

TEST(EventLoop, PostRunsInTheSourcesTurnAndIsDroppedAfterRemove) {
  auto& loop = EventLoop::Instance();
  auto source = std::make_shared<TestSource>();
  ASSERT_TRUE(platform::AddSource(loop, source->fd, platform::kReadable, source));

  std::atomic<int> ran{0};
  std::atomic<bool> off_loop{false};
  platform::PostToSource(loop, source, [&] {
    ++ran;
    if (!loop.InLoopWork()) off_loop = true;
  });
  Barrier();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(off_loop);

  // Queued behind a blocked loop, then the source goes away: the work must not run.
  Event release(false);
  loop.Post([&] { release.Wait(10000); });
  platform::PostToSource(loop, source, [&] { ++ran; });
  // Has to return while the loop is still held: release is set only afterwards, so waiting for the
  // loop would last the full 10 s.
  platform::RemoveSource(loop, source->fd);
  release.Set();
  Barrier();
  // Still 1 from the first post; the dropped work would have made it 2.
  EXPECT_EQ(ran, 1);
}

}  // namespace
