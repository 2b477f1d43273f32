#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/event.h"

namespace {

using platform::Event;
using platform::WaitResult;

// Body that counts its rounds and reports each one; parks whenever it is suspended.
class CountingThread : public platform::Thread {
 public:
  explicit CountingThread(bool suspended) : Thread(suspended) {}
  ~CountingThread() override {
    Terminate();
    WaitFor();
  }

  std::atomic<int> rounds{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> exited{false};
  Event round_done{false};
  Event go_on{false};

 protected:
  void Execute() override {
    entered = true;
    while (WaitWhileSuspended()) {
      ++rounds;
      round_done.Set();
      go_on.Wait(20);
    }
    WaitFor();  // joining itself must be a no-op
    exited = true;
  }
};

TEST(Thread, RunsUntilTerminatedAndJoinsTwice) {
  CountingThread thread(false);
  thread.Start();
  ASSERT_EQ(thread.round_done.Wait(5000), WaitResult::Signaled);
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  thread.WaitFor();
  thread.WaitFor();
  EXPECT_TRUE(thread.exited);
}

TEST(Thread, CreatedSuspendedRunsOnlyAfterResume) {
  CountingThread thread(true);
  thread.Start();
  EXPECT_TRUE(thread.Suspended());
  EXPECT_EQ(thread.round_done.Wait(100), WaitResult::Timeout);
  EXPECT_FALSE(thread.entered);
  thread.Resume();
  EXPECT_FALSE(thread.Suspended());
  EXPECT_EQ(thread.round_done.Wait(5000), WaitResult::Signaled);
}

TEST(Thread, SuspendParksTheBodyAndTerminateReleasesIt) {
  CountingThread thread(false);
  thread.Start();
  ASSERT_EQ(thread.round_done.Wait(5000), WaitResult::Signaled);
  thread.Suspend();
  EXPECT_TRUE(thread.Suspended());  // visible at once, before the body parks
  thread.go_on.Set();
  // The round in progress may still finish; wait until the body has been quiet a while.
  for (int i = 0; i < 10 && thread.round_done.Wait(200) == WaitResult::Signaled; ++i) {
  }
  const int parked_at = thread.rounds;
  EXPECT_EQ(thread.round_done.Wait(150), WaitResult::Timeout);
  EXPECT_EQ(thread.rounds, parked_at);

  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.exited);
  EXPECT_EQ(thread.rounds, parked_at);
}

TEST(Thread, TerminatedBeforeResumeNeverEntersItsBody) {
  CountingThread thread(true);
  thread.Start();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.entered);
}

}  // namespace
