// The Windows TCP client and where its notifications are delivered: on the library's
// loop thread for a console host, on the host's own thread for a thread that owns a window.
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "win32/win32_test_support.h"

namespace {

using platform::EventLoop;
using platform::TcpClientSocket;
using win32_test::LoopbackPeer;
using win32_test::WindowThread;

// Records every notification, the thread it came on, and whether it came inside work of
// a loop; can close its socket at a chosen notification.
struct Recorder : platform::TcpSocketListener {
  void OnConnect() override { Note("connect"); }
  void OnDisconnect() override { Note("disconnect"); }
  void OnError(int) override { Note("error"); }
  // Drains the socket into a local string and takes the mutex only to append it, so Receive never
  // runs under the lock. The bytes are stored before Note records the event, so whoever has seen
  // "read" also finds its bytes.
  void OnRead() override {
    char buffer[4096];
    std::string got;
    // At most 64 rounds of 4096 bytes, 256 KiB, per notification; a result of zero or less ends
    // the loop early.
    for (int i = 0; i < 64; ++i) {
      const int n = socket->Receive(buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      bytes += got;
    }
    Note("read");
  }
  void OnWritable() override { Note("writable"); }

  // Every handler ends here. The event is recorded before the socket is closed, so the
  // notification that closes is itself in the list. Close runs with the mutex released, because a
  // notification recorded during it would need the same non-recursive mutex.
  void Note(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
      threads.insert(GetCurrentThreadId());
      all_inside_work = all_inside_work && EventLoop::InAnyLoopWork();
    }
    cv.notify_all();
    if (event == close_at) socket->Close();
  }
  // Looks through the whole history, so an event that came before the call counts at once; it
  // cannot wait for a second event of the same name.
  bool WaitFor(const std::string& event) {
    return win32_test::WaitUntil(mutex, cv, [&] {
      for (const auto& seen : events)
        if (seen == event) return true;
      return false;
    });
  }
  // Counts the bytes received since the start, because TCP may deliver one send in several reads
  // or two sends in one.
  bool WaitForBytes(size_t count) {
    return win32_test::WaitUntil(mutex, cv, [&] { return bytes.size() >= count; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  TcpClientSocket* socket = nullptr;
  std::string close_at;  // closes the socket from inside this notification
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::string bytes;
  std::set<DWORD> threads;
  bool all_inside_work = true;
};

// Runs a marker through the loop and waits for it: what the loop had queued before, it
// has handled by then.
void Flush(EventLoop& loop) {
  std::promise<void> done;
  auto future = done.get_future();
  loop.Post([&done] { done.set_value(); });
  ASSERT_EQ(future.wait_for(win32_test::kPatience), std::future_status::ready);
}

// Gives 0 when the loop does not answer in time; no Windows thread has that id, so the comparison
// in the test then fails.
DWORD LoopThreadId(EventLoop& loop) {
  std::promise<DWORD> id;
  auto future = id.get_future();
  loop.Post([&id] { id.set_value(GetCurrentThreadId()); });
  return future.wait_for(win32_test::kPatience) == std::future_status::ready ? future.get() : 0;
}

TEST(TcpSocket, ConsoleHostGetsEveryNotificationOnTheLibraryLoopThread) {
  LoopbackPeer peer;
  Recorder recorder;
  EventLoop& loop = EventLoop::ForNewConnection();
  EXPECT_EQ(&loop, &EventLoop::Instance()) << "a thread without windows pumps no messages";
  EXPECT_FALSE(EventLoop::InAnyLoopWork());
  TcpClientSocket socket(loop, recorder);
  recorder.socket = &socket;
  ASSERT_TRUE(socket.Open("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(recorder.WaitFor("connect"));
  EXPECT_TRUE(socket.Connected());

  ASSERT_EQ(socket.Send("ping", 4), 4);
  char got[4] = {};
  ASSERT_TRUE(peer.Receive(got, 4));
  EXPECT_EQ(std::string(got, 4), "ping");

  ASSERT_TRUE(peer.Send("hello", 5));
  ASSERT_TRUE(recorder.WaitForBytes(5));
  // Bytes that come right before the peer's close are still delivered, then the close.
  ASSERT_TRUE(peer.Send("world", 5));
  peer.Drop();
  ASSERT_TRUE(recorder.WaitFor("disconnect"));
  // Checked right after the event is seen: the socket has to give up its connected state before it
  // reports the disconnect.
  EXPECT_FALSE(socket.Connected());

  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.bytes, "helloworld");
  EXPECT_EQ(recorder.events.front(), "connect");
  EXPECT_EQ(recorder.events.back(), "disconnect");
  EXPECT_EQ(recorder.threads, std::set<DWORD>{LoopThreadId(loop)});
  EXPECT_EQ(recorder.threads.count(GetCurrentThreadId()), 0u);
  EXPECT_TRUE(recorder.all_inside_work);
}

// Two kinds of failure: a refused connection is reported later through OnError although Open
// returned true, while an unusable address or port makes Open itself return false and brings no
// notification.
TEST(TcpSocket, AttemptsThatFail) {
  Recorder refused;
  TcpClientSocket socket(EventLoop::ForNewConnection(), refused);
  ASSERT_TRUE(socket.Open("127.0.0.1", LoopbackPeer::ClosedPort()));
  ASSERT_TRUE(refused.WaitFor("error"));
  // Gives a stray further event, such as a disconnect after the error, the time to be recorded
  // before the list is compared.
  Flush(EventLoop::ForNewConnection());
  EXPECT_EQ(refused.Events(), std::vector<std::string>{"error"});
  EXPECT_FALSE(socket.Connected());

  struct Case {
    const char* address;
    int port;
  };
  for (const Case& bad : {Case{"127.0.0.300", 80}, Case{"localhost", 80}, Case{"127.0.0.1", -1},
                          Case{"127.0.0.1", 65536}}) {
    Recorder never;
    TcpClientSocket refused_at_once(EventLoop::ForNewConnection(), never);
    EXPECT_FALSE(refused_at_once.Open(bad.address, bad.port)) << bad.address << ":" << bad.port;
    EXPECT_EQ(refused_at_once.OpenError(), 0);
    Flush(EventLoop::ForNewConnection());
    EXPECT_TRUE(never.Events().empty());
  }
}

TEST(TcpSocket, WindowThreadHostGetsItsNotificationsOnItsOwnThread) {
  LoopbackPeer peer;
  Recorder recorder;
  WindowThread host;
  std::unique_ptr<TcpClientSocket> socket;
  // The loop is chosen by the calling thread, so ForNewConnection has to run on the host thread;
  // the address of the loop is handed back for the checks on the test thread.
  EventLoop* loop = host.Run([&] {
    EventLoop& joined = EventLoop::ForNewConnection();
    EXPECT_EQ(&EventLoop::ForNewConnection(), &joined) << "one loop per host thread";
    EXPECT_FALSE(EventLoop::InAnyLoopWork()) << "the host's thread, outside any callback";
    EXPECT_FALSE(joined.InLoopWork());
    socket = std::make_unique<TcpClientSocket>(joined, recorder);
    recorder.socket = socket.get();
    EXPECT_TRUE(socket->Open("127.0.0.1", peer.port()));
    return &joined;
  });
  EXPECT_NE(loop, &EventLoop::Instance());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(peer.Send("abc", 3));
  ASSERT_TRUE(recorder.WaitForBytes(3));
  peer.Drop();
  ASSERT_TRUE(recorder.WaitFor("disconnect"));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.threads, std::set<DWORD>{host.id()});
    EXPECT_TRUE(recorder.all_inside_work);
  }
  // Destroys the socket on the thread that owns its loop, while that thread still pumps; host
  // itself ends only at the end of the test.
  host.Run([&] { socket.reset(); });
}

TEST(TcpSocket, CloseFromAnotherThreadWhileTheHostThreadIsBlocked) {
  LoopbackPeer peer;
  Recorder recorder;
  WindowThread host;
  std::unique_ptr<TcpClientSocket> socket;
  EventLoop* loop = host.Run([&] {
    socket = std::make_unique<TcpClientSocket>(EventLoop::ForNewConnection(), recorder);
    recorder.socket = socket.get();
    EXPECT_TRUE(socket->Open("127.0.0.1", peer.port()));
    return &EventLoop::ForNewConnection();
  });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(recorder.WaitFor("connect"));

  // The host thread waits for something else and pumps nothing; data and the peer's
  // close queue up as messages to it meanwhile.
  host.Block();
  ASSERT_TRUE(peer.Send("late", 4));
  peer.Drop();
  socket->Close();  // must not need the blocked thread
  const auto at_close = recorder.Events();
  // Order matters: only a pumping host can handle the messages queued meanwhile and then the
  // marker of Flush, so a late notification would be in the list before the comparison.
  host.Release();
  Flush(*loop);
  EXPECT_EQ(recorder.Events(), at_close) << "a notification came after Close returned";
  EXPECT_FALSE(socket->Connected());
  host.Run([&] { socket.reset(); });
}

// For "connect" the close comes from the first notification, and the later WaitFor finds that
// event already recorded; for "read" the peer's byte causes the notification that closes.
TEST(TcpSocket, CloseFromInsideANotification) {
  for (const char* event : {"connect", "read"}) {
    SCOPED_TRACE(event);
    LoopbackPeer peer;
    Recorder recorder;
    recorder.close_at = event;
    EventLoop& loop = EventLoop::ForNewConnection();
    TcpClientSocket socket(loop, recorder);
    recorder.socket = &socket;
    ASSERT_TRUE(socket.Open("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(recorder.WaitFor("connect"));
    ASSERT_TRUE(peer.Send("x", 1));
    ASSERT_TRUE(recorder.WaitFor(event));
    EXPECT_TRUE(peer.SeesClose()) << "the socket was not closed";
    Flush(loop);
    const auto events = recorder.Events();
    EXPECT_EQ(events.back(), event) << "a notification came after the close inside it";
    EXPECT_FALSE(socket.Connected());
  }
}

TEST(TcpSocket, FullSendBufferAnnouncesWhenItTakesBytesAgain) {
  LoopbackPeer peer;
  Recorder recorder;
  EventLoop& loop = EventLoop::ForNewConnection();
  TcpClientSocket socket(loop, recorder);
  recorder.socket = &socket;
  ASSERT_TRUE(socket.Open("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(recorder.WaitFor("connect"));

  // The peer reads nothing until the client's buffers are full.
  const std::string block(64 * 1024, 'b');
  long long sent = 0;
  bool full = false;
  // At most 4096 blocks of 64 KiB, 256 MiB, are offered. A Send that takes less than its block,
  // say 10000 of 65536 bytes, means the buffer is full and ends the loop. Taking 0 bytes is such a
  // case too; only a negative result is a failure.
  for (int i = 0; i < 4096 && !full; ++i) {
    const int taken = socket.Send(block.data(), static_cast<int>(block.size()));
    ASSERT_GE(taken, 0);
    sent += taken;
    full = taken < static_cast<int>(block.size());
  }
  ASSERT_TRUE(full) << "the send buffer never filled up";
  // Asked for only after a short send; the peer's reading below then makes the room that the
  // notification announces.
  socket.WantWritable();
  std::string sink(static_cast<size_t>(sent), '\0');
  ASSERT_TRUE(peer.Receive(sink.data(), static_cast<int>(sent)));
  ASSERT_TRUE(recorder.WaitFor("writable"));
  EXPECT_GT(socket.Send("y", 1), 0);
}

}  // namespace
