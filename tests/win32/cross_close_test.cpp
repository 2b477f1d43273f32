// Two connections on two different loops that close each other from their callbacks: one
// opened on a thread that owns a window (its callbacks come from that thread's message
// loop), one opened on a worker (its callbacks come from the library's loop thread). Both
// closes must return, and neither connection may start a callback after its close has
// returned.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include "Brivex_DLLInterface.h"
#include "Commanagement/Commanagement.h"
#include "Dll_interface/connection_registry.h"
#include "platform/event_loop.h"
#include "win32/win32_test_support.h"

namespace {

using win32_test::Clock;
using win32_test::LoopbackPeer;
using win32_test::WindowThread;

// How long the two closes may take together before the test counts them as stuck.
constexpr auto kCloseBound = std::chrono::seconds(10);

struct Side {
  std::atomic<ComID> handle{nullptr};
  std::atomic<bool> arrived{false};         // its callback has begun and waits for the other
  std::atomic<bool> closed_other{false};    // the close it called has returned
  std::atomic<bool> close_returned{false};  // the close of this connection has returned
  std::atomic<int> calls_after_close{0};
  Side* other = nullptr;
};

void OnEvent(void* user, int32_t state, ComID) {
  auto* side = static_cast<Side*>(user);
  if (side->close_returned) ++side->calls_after_close;
  if (state != 1 || side->arrived.exchange(true)) return;
  // Both callbacks run at once before either closes: the order that used to deadlock.
  const auto until = Clock::now() + win32_test::kPatience;
  while (!side->other->arrived && Clock::now() < until) Sleep(1);
  ComID other = side->other->handle;
  _Brivex_CloseConnection(&other);
  side->other->close_returned = true;
  side->closed_other = true;
}

// Opens a connection to the peer the way the open export does, on the calling thread.
std::shared_ptr<CComManagement> Open(Com_Event on_event, void* user, std::atomic<ComID>& handle,
                                     int port) {
  auto connection = std::make_shared<CComManagement>(InitialTestCapture{8, 0, 2, 5, 0, 0});
  connection->SetIPAddressText("127.0.0.1");
  connection->Host().SetComEvent(on_event, user);
  handle = dll::RegisterConnection(connection);
  connection->AttachTransport(true, port);
  return connection;
}

std::shared_ptr<CComManagement> Open(Side& side, int port) {
  return Open(&OnEvent, &side, side.handle, port);
}

TEST(CrossClose, ConnectionsOnTwoLoopsClosingEachOtherFromTheirCallbacksBothReturn) {
  LoopbackPeer peer_a;
  LoopbackPeer peer_b;
  ASSERT_NE(peer_a.port(), 0);
  ASSERT_NE(peer_b.port(), 0);
  Side a;
  Side b;
  a.other = &b;
  b.other = &a;
  WindowThread host;
  std::weak_ptr<CComManagement> connection_a;
  std::weak_ptr<CComManagement> connection_b;
  host.Run([&] { connection_a = Open(a, peer_a.port()); });
  std::thread([&] { connection_b = Open(b, peer_b.port()); }).join();

  const auto until = Clock::now() + kCloseBound;
  while (!(a.closed_other && b.closed_other) && Clock::now() < until) Sleep(5);
  if (!(a.closed_other && b.closed_other)) {
    // The closes wait for each other: nothing can end this process normally any more.
    std::fprintf(stderr, "FAILED: the two closes did not return within %d s (%s)\n",
                 static_cast<int>(kCloseBound.count()),
                 a.closed_other ? "the second close is stuck" : "both closes are stuck");
    std::fflush(stderr);
    std::_Exit(1);
  }

  // The part of each close that belongs to the closed connection's loop has run: the
  // peers see their sockets closed and the connections are gone.
  EXPECT_TRUE(peer_a.Accept() && peer_a.SeesClose());
  EXPECT_TRUE(peer_b.Accept() && peer_b.SeesClose());
  const auto gone_until = Clock::now() + win32_test::kPatience;
  while ((!connection_a.expired() || !connection_b.expired()) && Clock::now() < gone_until)
    Sleep(5);
  EXPECT_TRUE(connection_a.expired());
  EXPECT_TRUE(connection_b.expired());
  EXPECT_EQ(dll::FindConnection(a.handle), nullptr);
  EXPECT_EQ(dll::FindConnection(b.handle), nullptr);
  EXPECT_EQ(a.calls_after_close, 0);
  EXPECT_EQ(b.calls_after_close, 0);
}

}  // namespace

namespace {

// Connection A was opened on a thread that owns a window, and that thread has ended
// without closing it; a callback of connection B, on the library's loop thread, closes A.
// The part of the close that belongs to A's loop must still run somewhere.
struct EndedHostCase {
  const char* name;
  // The host thread ends after the close has queued A's teardown for it, without pumping
  // it; otherwise the thread ends before the close.
  bool ends_with_teardown_queued;
};

void PrintTo(const EndedHostCase& row, std::ostream* out) {
  *out << row.name;
}

struct EndedHost {
  std::atomic<ComID> a{nullptr};
  std::atomic<ComID> b{nullptr};
  std::atomic<bool> closing_a{false};
  std::atomic<bool> a_close_returned{false};
  std::atomic<int> a_calls_after_close{0};
};

void OnEventOfA(void* user, int32_t, ComID) {
  auto* test = static_cast<EndedHost*>(user);
  if (test->a_close_returned) ++test->a_calls_after_close;
}

void OnEventOfB(void* user, int32_t state, ComID) {
  auto* test = static_cast<EndedHost*>(user);
  if (state != 1 || test->closing_a.exchange(true)) return;
  ComID a = test->a;
  _Brivex_CloseConnection(&a);
  test->a_close_returned = true;
}

class CloseOfConnectionWhoseHostThreadEnded : public ::testing::TestWithParam<EndedHostCase> {};

TEST_P(CloseOfConnectionWhoseHostThreadEnded, StillClosesItsSocketAndFreesIt) {
  LoopbackPeer peer_a;
  LoopbackPeer peer_b;
  ASSERT_NE(peer_a.port(), 0);
  ASSERT_NE(peer_b.port(), 0);
  EndedHost test;
  std::weak_ptr<CComManagement> connection_a;
  auto host = std::make_unique<WindowThread>();
  host->Run([&] { connection_a = Open(&OnEventOfA, &test, test.a, peer_a.port()); });
  if (GetParam().ends_with_teardown_queued) {
    host->Block();
  } else {
    host.reset();
  }

  std::thread([&] { Open(&OnEventOfB, &test, test.b, peer_b.port()); }).join();
  const auto until = Clock::now() + win32_test::kPatience;
  while (!test.a_close_returned && Clock::now() < until) Sleep(5);
  ASSERT_TRUE(test.a_close_returned) << "B's callback never closed A";
  if (host) host->EndBlocked();

  EXPECT_TRUE(peer_a.Accept() && peer_a.SeesClose());
  const auto gone_until = Clock::now() + win32_test::kPatience;
  while (!connection_a.expired() && Clock::now() < gone_until) Sleep(5);
  EXPECT_TRUE(connection_a.expired());
  EXPECT_EQ(dll::FindConnection(test.a), nullptr);
  EXPECT_EQ(test.a_calls_after_close, 0);

  ComID b = test.b;
  _Brivex_CloseConnection(&b);
}

INSTANTIATE_TEST_SUITE_P(HostThread, CloseOfConnectionWhoseHostThreadEnded,
                         ::testing::Values(EndedHostCase{"EndedBeforeTheClose", false},
                                           EndedHostCase{"EndedWithTheTeardownQueued", true}),
                         [](const ::testing::TestParamInfo<EndedHostCase>& row) {
                           return row.param.name;
                         });

}  // namespace
