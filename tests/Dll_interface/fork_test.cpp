// A child process made by fork() uses the library on its own: fresh event loops, no
// inherited connection, and nothing that disturbs the parent's connections or loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Dll_interface/live_host.h"
#include "platform/cores.h"
#include "platform/event_loop.h"
#include "support/sim_fixture.h"

namespace exports_test {
namespace {

// What the child found, as its exit status.
enum ChildResult : int {
  kChildOk = 0,
  kInheritedHandleAccepted = 10,
  kOpenFailed = 11,
  kReadFailed = 12,
  kWrongType = 13,
};

int RunChild(ComID inherited, const std::string& address, int ready_pipe) {
  // The parent's handle is unknown here: refused, and its state reads as closed. Checked
  // first, reported last, so that the parent's loop is watched in any case.
  const bool inherited_refused =
      !_Brivex_Read_TYPE(inherited) && _Brivex_GetStateCommunication(inherited) == 0 &&
      LastError() ==
          "Pointer on ethernet communication not valid. ComID unknown\t(Brivex_Read_TYPE)";
  LiveHost own;
  if (!own.Connect(address)) return kOpenFailed;
  if (!_Brivex_Read_TYPE(own.id)) return kReadFailed;
  std::optional<RegisterImage> image = own.Exchange();
  if (!image || !image->TYPEReceived) return kReadFailed;
  if (image->Type != 8) return kWrongType;
  // Connected and idle: the parent measures its own loop meanwhile.
  const char ready = 'r';
  if (write(ready_pipe, &ready, 1) != 1) return kReadFailed;
  std::this_thread::sleep_for(600ms);
  _Brivex_CloseConnection(&own.id);
  return inherited_refused ? kChildOk : kInheritedHandleAccepted;
}

// Waits at most `limit` for the child; kills it past that. Its exit status, or -1.
int WaitForChild(pid_t child, Clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < give_up) {
    if (waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

TEST(Fork, ChildUsesTheLibraryOnItsOwnAndTheParentIsUndisturbed) {
  std::unique_ptr<brivex::sim::SimulatedModule> module =
      brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  LiveHost parent;
  ASSERT_TRUE(parent.Connect(module->Address())) << LastError();
  ASSERT_TRUE(_Brivex_Read_TYPE(parent.id));
  ASSERT_TRUE(parent.Exchange());

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    _exit(RunChild(parent.id, module->Address(), ready[1]));
  }
  close(ready[1]);
  pollfd entry{ready[0], POLLIN, 0};
  const bool child_ready = poll(&entry, 1, 10000) == 1;
  // While the child holds a connection of its own, the parent's idle loop stays asleep
  // (it used to be woken without end by the child's socket in a shared epoll set).
  const uint64_t before = platform::EventLoop::Instance().WakeUps();
  std::this_thread::sleep_for(300ms);
  const uint64_t wake_ups = platform::EventLoop::Instance().WakeUps() - before;
  close(ready[0]);
  EXPECT_EQ(WaitForChild(child, 15s), kChildOk);
  EXPECT_TRUE(child_ready);
  EXPECT_LT(wake_ups, 100u);

  // The parent's connection still works, after the child closed its own and ended.
  EXPECT_EQ(_Brivex_GetStateCommunication(parent.id), 1);
  ASSERT_TRUE(_Brivex_Read_TYPE(parent.id));
  std::optional<RegisterImage> image = parent.Exchange();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Type, 8);
}

// A child forked without exec keeps copies of the parent's sockets; a close in the parent
// must still end the connection at the module, not only once the child exits.
TEST(Fork, AConnectionTheParentClosesEndsAtTheModuleWhileAChildLives) {
  std::unique_ptr<brivex::sim::SimulatedModule> module =
      brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  LiveHost parent;
  ASSERT_TRUE(parent.Connect(module->Address())) << LastError();
  ASSERT_TRUE(module->WaitFor(
      [](const brivex::sim::Counters& c) { return c.open_connections == 1; }, 2000ms));

  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Lives until the parent lets go of the pipe; touches nothing else.
    close(hold[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t got = read(hold[0], &byte, 1);
    _exit(0);
  }
  close(hold[0]);
  _Brivex_CloseConnection(&parent.id);
  const bool ended_at_module = module->WaitFor(
      [](const brivex::sim::Counters& c) { return c.open_connections == 0; }, 3000ms);
  close(hold[1]);
  EXPECT_EQ(WaitForChild(child, 15s), 0);
  EXPECT_TRUE(ended_at_module);
}

// The parent polls connections opened from several threads, so several loops run when it
// forks: the child gets fresh loops (its first opening thread on the library's own loop
// again, another thread on a loop of its own), and the parent's loops go on undisturbed.
TEST(Fork, WithSeveralLoopsTheChildStartsFreshLoopsAndTheParentsKeepPolling) {
  constexpr int kThreads = 3;
  std::vector<std::unique_ptr<brivex::sim::SimulatedModule>> modules;
  for (int k = 0; k < kThreads; ++k) {
    modules.push_back(brivex::test::StartSimulatorOnFreeLoopback());
    ASSERT_NE(modules.back(), nullptr);
  }
  std::vector<std::unique_ptr<LiveHost>> parents;
  for (int k = 0; k < kThreads; ++k) parents.push_back(std::make_unique<LiveHost>());
  std::atomic<int> opened{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> openers;
  // However the test ends, the openers are let go and joined.
  struct Release {
    std::atomic<bool>& flag;
    std::vector<std::thread>& threads;
    ~Release() {
      flag = true;
      for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
    }
  } const release_at_end{release, openers};
  for (int k = 0; k < kThreads; ++k) {
    openers.emplace_back([&, k] {
      LiveHost& host = *parents[static_cast<size_t>(k)];
      if (host.Connect(modules[static_cast<size_t>(k)]->Address()) &&
          _Brivex_Read_INPUTS(true, host.id) && _Brivex_RepetitiveAskSetTime(2, host.id) &&
          _Brivex_RepetitiveAskStart(host.id)) {
        ++opened;
      }
      // Alive at the fork, so that the loops it joined count it (bounded all the same).
      const auto give_up = Clock::now() + 60s;
      while (!release && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    });
  }
  const auto deadline = Clock::now() + 20s;
  while (opened < kThreads && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(opened, kThreads) << LastError();

  // Read before the fork: a module's lock may be held by its thread at the fork, and
  // that thread does not live on in the child.
  const std::string addresses[2] = {modules[0]->Address(), modules[1]->Address()};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this thread lives here. Its first connection joins the child's own library loop;
    // one opened from another thread gets a loop of its own (where there are two cores).
    platform::EventLoop& first = platform::EventLoop::ForNewConnection();
    if (&first != &platform::EventLoop::Instance()) _exit(20);
    for (int k = 0; k < 2; ++k) {
      int result = kChildOk;
      auto use = [&] {
        if (k == 1 && platform::UsableCores() >= 2 &&
            &platform::EventLoop::ForNewConnection() == &platform::EventLoop::Instance()) {
          result = 30;  // another thread shares the library's loop though cores are left
          return;
        }
        LiveHost own;
        if (!own.Connect(addresses[k])) {
          result = kOpenFailed;
          return;
        }
        if (!_Brivex_Read_TYPE(own.id)) {
          result = kReadFailed;
          return;
        }
        std::optional<RegisterImage> image = own.Exchange();
        if (!image || image->Type != 8) result = kWrongType;
        _Brivex_CloseConnection(&own.id);
      };
      if (k == 0) {
        use();
      } else {
        std::thread other(use);
        other.join();
      }
      if (result != kChildOk) _exit(result + k * 100);
    }
    _exit(kChildOk);
  }
  EXPECT_EQ(WaitForChild(child, 30s), kChildOk);

  // Each of the parent's connections still delivers, on its own loop.
  for (auto& host : parents) {
    const size_t before = host->ImageCount();
    EXPECT_TRUE(host->WaitUntil([&] { return host->images.size() > before + 20; }, 5s));
    EXPECT_EQ(_Brivex_GetStateCommunication(host->id), 1);
  }
  release = true;
  for (std::thread& opener : openers) opener.join();
  for (auto& host : parents) _Brivex_CloseConnection(&host->id);
}

}  // namespace
}  // namespace exports_test
