// A child process made by fork() uses the library on its own: a fresh event loop, no
// inherited connection, and nothing that disturbs the parent's connections or loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Dll_interface/live_host.h"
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

}  // namespace
}  // namespace exports_test
