/*
 * Drives CEthernetCom over real loopback sockets and checks what its two hooks report, in which
 * order and on which thread. The hooks run on the event thread and store states, chunk sizes and
 * bytes in a Recorder under its mutex, while the test thread waits in WaitUntil. LoopGate stalls
 * the event thread so that a test can arrange the socket before the next notification, and Barrier
 * lets queued work finish before a test claims that nothing more came. A Recorder must outlive its
 * transport, because destroying an open transport still reports kStateClosed.
 */
#include "Ethernetcom/Ethernetcom.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "Ethernetcom/loopback_server.h"
#include "Globalfunctions/error_log.h"
#include "platform/event.h"
#include "platform/event_loop.h"

namespace {

using platform::Event;
using platform::EventLoop;

constexpr char kNotActive[] =
    "Socket Not active\r\nCall first : Vantik_OpenConnection().\t(Vantik_Send)";
constexpr char kCannotSend[] = "Cannot Send all Bytes.\t(Vantik_Send)";

// Records every hook call; the data hook copies the bytes out as the engine does.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> events;
  std::vector<int32_t> chunks;
  std::vector<uint8_t> bytes;
  // Sticky: a hook sets it when it runs off the event thread or sees a state other than the
  // reported one, and nothing clears it.
  bool off_loop = false;
  bool delete_in_data_hook = false;  // set before data can arrive

  static void OnData(void* context, int32_t count, CEthernetCom* sender) {
    auto* self = static_cast<Recorder*>(context);
    std::vector<uint8_t> copy(CEthernetCom::kReceiveBufferSize);
    // Goes in as the capacity of copy and comes back as the number of bytes copied.
    int32_t length = count;
    sender->GetData(copy.data(), &length);
    copy.resize(static_cast<size_t>(length));
    bool delete_now = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->off_loop |= !EventLoop::Instance().InLoopWork();
      self->chunks.push_back(count);
      self->bytes.insert(self->bytes.end(), copy.begin(), copy.end());
      delete_now = self->delete_in_data_hook;
    }
    // Destroying an open transport reports kStateClosed, and OnEvent takes the same mutex, so the
    // delete must come after the lock is released. The flag was copied under the lock for that
    // reason.
    if (delete_now) delete sender;
    self->changed.notify_all();  // self outlives the transport
  }

  static void OnEvent(void* context, int32_t state, CEthernetCom* sender) {
    auto* self = static_cast<Recorder*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->off_loop |= !EventLoop::Instance().InLoopWork();
      // The transport must have stored the new state before it calls the hook.
      self->off_loop |= sender->StateCommunication() != state;
      self->events.push_back(state);
    }
    self->changed.notify_all();
  }

  // The predicate runs with the mutex held, so it must read the fields directly; calling Events()
  // or Chunks() in it would lock the mutex twice. Returns false when the time runs out first.
  template <typename Pred>
  bool WaitUntil(Pred pred, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return pred(*this); });
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::vector<int32_t> Chunks() {
    std::lock_guard<std::mutex> lock(mutex);
    return chunks;
  }
  bool OffLoop() {
    std::lock_guard<std::mutex> lock(mutex);
    return off_loop;
  }
};

// Holds the event thread in a posted task until released (or 10 s pass), so that a test
// can arrange what the next notifications will find.
class LoopGate {
 public:
  LoopGate() {
    EventLoop::Instance().Post([this] {
      held_.Set();
      release_.Wait(10000);
    });
    // Without this wait the test could go on while the event thread is still delivering earlier
    // work.
    held_.Wait(5000);
  }
  // Released, and also left: the held task must be out of release_.Wait before the
  // events it uses go away (the next task on the event thread runs only after it).
  ~LoopGate() {
    Release();
    EventLoop::Instance().RunSync([] {});
  }
  void Release() { release_.Set(); }

 private:
  Event held_{false};
  Event release_{false};
};

// Everything queued on the event thread so far has run.
void Barrier() {
  EventLoop::Instance().RunSync([] {});
}

// Construction alone starts the connection attempt, so the recorder must be ready beforehand. It
// serves as context for both hooks.
std::unique_ptr<CEthernetCom> MakeTransport(Recorder& recorder, const std::string& address,
                                            int port) {
  return std::make_unique<CEthernetCom>(EventLoop::Instance(), address, port, &Recorder::OnData,
                                        &recorder, &Recorder::OnEvent, &recorder);
}

class EthernetComTest : public ::testing::Test {
 protected:
  // Connects a transport to server_ and waits for the open notification.
  std::unique_ptr<CEthernetCom> Connected() {
    auto transport = MakeTransport(recorder_, "127.0.0.1", server_.port());
    // The kernel completes the handshake through the listen queue, so accepting after the
    // transport has started is early enough. EXPECT is used because ASSERT needs a function
    // returning void.
    EXPECT_TRUE(server_.Accept());
    EXPECT_TRUE(recorder_.WaitUntil([](Recorder& r) { return !r.events.empty(); }));
    EXPECT_EQ(recorder_.Events(), std::vector<int32_t>{kStateOpened});
    EXPECT_EQ(transport->StateCommunication(), kStateOpened);
    return transport;
  }

  void TearDown() override {
    // Covers only the fixture's recorder; a test with a Recorder of its own has to check OffLoop
    // itself.
    EXPECT_FALSE(recorder_.OffLoop()) << "a hook ran off the event thread, or with a stale state";
  }

  // Fixture members outlive the locals of a test body, so a transport destroyed at the end of a
  // test can still report here.
  Recorder recorder_;
  LoopbackServer server_;
};

// A port on which nothing listens: bound and released at once.
int ClosedPort() {
  LoopbackServer probe;
  return probe.port();
}

TEST_F(EthernetComTest, AFailedAttemptReportsErrorOnceAndStaysThere) {
  struct Case {
    const char* address;
    int port;
  };
  // The first case is a well-formed endpoint that refuses the connection; others are malformed or
  // out of range. Bad arguments must not fail in the constructor: they too start as kStateOpening
  // and report kStateError later.
  const Case cases[] = {
      {"127.0.0.1", ClosedPort()}, {"not an address", 8010}, {"1.2.3", 8010},
      {"256.0.0.1", 8010},         {"127.0.0.1", -1},        {"", 8010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    Recorder recorder;
    std::unique_ptr<CEthernetCom> transport;
    {
      LoopGate gate;  // the outcome cannot be delivered before the checks below
      transport = MakeTransport(recorder, c.address, c.port);
      EXPECT_EQ(transport->StateCommunication(), kStateOpening);
      EXPECT_EQ(transport->IPAddress(), c.address);
      const uint8_t byte = 1;
      EXPECT_FALSE(transport->SendData(&byte, 1));
      EXPECT_EQ(LastErrorText(), kNotActive);
    }
    ASSERT_TRUE(recorder.WaitUntil([](Recorder& r) { return !r.events.empty(); }));
    // WaitUntil returns at the first event; a second one already queued behind it would run here
    // and break the comparison below.
    Barrier();
    EXPECT_EQ(recorder.Events(), std::vector<int32_t>{kStateError});
    EXPECT_EQ(transport->StateCommunication(), kStateError);
    EXPECT_FALSE(recorder.OffLoop());
    transport.reset();
    EXPECT_EQ(recorder.Events(), std::vector<int32_t>{kStateError}) << "no hook on destruction";
  }
}

TEST_F(EthernetComTest, ReadsAreCutAtTheReceiveBufferSize) {
  constexpr size_t kExtra = 123;
  std::vector<uint8_t> sent(CEthernetCom::kReceiveBufferSize + kExtra);
  // The period of 251 does not divide a power of two, so misplaced blocks show up: index 256 holds
  // 5, not 0.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i % 251);
  auto transport = Connected();
  {
    LoopGate gate;  // every byte waits in the socket before the first read
    ASSERT_TRUE(server_.SendAll(sent.data(), sent.size()));
    // SendAll returns once the server's kernel has the bytes. Waiting for the acknowledgements
    // puts them all in the client's socket, without which the chunk sizes would depend on timing.
    ASSERT_TRUE(server_.WaitAllDelivered());
  }
  ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.bytes.size() >= sent.size(); }));
  EXPECT_EQ(recorder_.Chunks(),
            (std::vector<int32_t>{CEthernetCom::kReceiveBufferSize, static_cast<int32_t>(kExtra)}));
  // Declared after the transport, so it is released first; otherwise the closing report from the
  // transport's destructor would block on this mutex.
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.bytes, sent);
}

TEST_F(EthernetComTest, GetDataCopiesUpToTheCapacityWithoutConsuming) {
  auto transport = Connected();
  uint8_t out[16] = {};
  int32_t length = 16;
  EXPECT_TRUE(transport->GetData(out, &length));
  EXPECT_EQ(length, 0) << "nothing received yet";

  const uint8_t payload[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_TRUE(server_.SendAll(payload, sizeof payload));
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.bytes.size() >= 10; }));

  struct Case {
    int32_t capacity;
    int32_t expected;
  };
  // The repeated capacity of 4 must yield the same first four bytes, which shows that a call
  // consumes nothing. A negative capacity copies nothing and still succeeds.
  const Case cases[] = {{100, 10}, {10, 10}, {4, 4}, {4, 4}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    uint8_t buffer[100];
    // The payload holds only 0x30 to 0x39, so a surviving 0xEE right after the expected count
    // proves that copying stopped there.
    std::fill(std::begin(buffer), std::end(buffer), uint8_t{0xEE});
    length = c.capacity;
    EXPECT_TRUE(transport->GetData(buffer, &length));
    EXPECT_EQ(length, c.expected);
    EXPECT_TRUE(std::equal(buffer, buffer + c.expected, payload));
    EXPECT_EQ(buffer[c.expected], 0xEE) << "copied past the count";
  }
}

TEST_F(EthernetComTest, DestroyingWhileOpeningCallsNoHook) {
  // A listener whose accept queue is full drops the SYN: the attempt stays pending.
  LoopbackServer full(0);
  // With a backlog of 0 Linux still queues one connection, and the filler takes that place.
  LoopbackServer::Filler filler(full.port());
  ASSERT_TRUE(filler.connected());
  auto transport = MakeTransport(recorder_, "127.0.0.1", full.port());
  EXPECT_EQ(transport->StateCommunication(), kStateOpening);
  transport.reset();
  Barrier();
  EXPECT_TRUE(recorder_.Events().empty());
}

TEST_F(EthernetComTest, DestroyingAnOpenTransportReportsClosedOnce) {
  auto transport = Connected();
  transport.reset();
  // Read without waiting: the closed report must have been made by the time reset() returns.
  EXPECT_EQ(recorder_.Events(), (std::vector<int32_t>{kStateOpened, kStateClosed}));
  EXPECT_TRUE(server_.WaitPeerClosed());
  Barrier();
  EXPECT_EQ(recorder_.Events(), (std::vector<int32_t>{kStateOpened, kStateClosed}));
}

TEST_F(EthernetComTest, ThePeerClosingReportsClosedAndItStaysClosed) {
  auto transport = Connected();
  server_.CloseConnection(false);
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.events.size() >= 2; }));
  EXPECT_EQ(transport->StateCommunication(), kStateClosed);
  const uint8_t byte = 1;
  EXPECT_FALSE(transport->SendData(&byte, 1));
  EXPECT_EQ(LastErrorText(), kNotActive);
  Barrier();
  EXPECT_EQ(recorder_.Events(), (std::vector<int32_t>{kStateOpened, kStateClosed}));
  transport.reset();
  EXPECT_EQ(recorder_.Events(), (std::vector<int32_t>{kStateOpened, kStateClosed}));
}

// The last bytes and the end of the stream wait together: a read that empties the socket
// ends its turn, and the end behind the bytes must still be seen, after them.
TEST_F(EthernetComTest, TheEndOfTheStreamBehindTheLastBytesIsStillReported) {
  const std::vector<uint8_t> sent = {1, 2, 3, 4, 5};
  auto transport = Connected();
  {
    LoopGate gate;
    ASSERT_TRUE(server_.SendAll(sent.data(), sent.size()));
    ASSERT_TRUE(server_.WaitAllDelivered());
    server_.CloseConnection(false);
  }
  // Waiting for the second event is enough for the bytes too, since they must be delivered before
  // the end is reported.
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.events.size() >= 2; }));
  EXPECT_EQ(recorder_.Events(), (std::vector<int32_t>{kStateOpened, kStateClosed}));
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.bytes, sent);
}

TEST_F(EthernetComTest, SendsExactlyTheGivenBytes) {
  auto transport = Connected();
  EXPECT_TRUE(transport->SendData(nullptr, 0));
  const uint8_t payload[] = {0x00, 0x01, 0xFF, 0x10};
  EXPECT_TRUE(transport->SendData(payload, sizeof payload));
  uint8_t received[8] = {};
  // The buffer has room for 8 bytes, so anything sent beyond the 4 would raise the count.
  ASSERT_EQ(server_.Receive(received, sizeof received), static_cast<ssize_t>(sizeof payload));
  EXPECT_TRUE(std::equal(payload, payload + sizeof payload, received));
}

TEST_F(EthernetComTest, CanBeDestroyedFromItsOwnDataHook) {
  Connected().release();  // the data hook deletes it
  {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    recorder_.delete_in_data_hook = true;
  }
  const uint8_t payload[] = {1, 2, 3};
  ASSERT_TRUE(server_.SendAll(payload, sizeof payload));
  // The second event is the kStateClosed reported by the destructor that runs inside the data
  // hook.
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.events.size() >= 2; }));
  EXPECT_TRUE(server_.WaitPeerClosed());
  Barrier();
  EXPECT_EQ(recorder_.Chunks(), std::vector<int32_t>{3});
  EXPECT_EQ(recorder_.Events(), (std::vector<int32_t>{kStateOpened, kStateClosed}));
}

TEST_F(EthernetComTest, ASendFailureIsReportedOnTheEventThread) {
  auto transport = Connected();
  LoopGate gate;  // a report made inside SendData would show up before the gate opens
  // While the gate holds the event thread, the transport cannot process the reset there and stays
  // open. Sends therefore reach the socket and fail with kCannotSend instead of kNotActive.
  server_.CloseConnection(true);
  const uint8_t byte = 1;
  bool sent = true;
  for (int attempt = 0; attempt < 200 && sent; ++attempt) {
    sent = transport->SendData(&byte, 1);  // succeeds until the reset has arrived
    // Nobody sets this event, so it is a 5 ms pause; 200 attempts give the reset about a second to
    // arrive.
    if (sent) Event(false).Wait(5);
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(LastErrorText(), kCannotSend);
  EXPECT_EQ(recorder_.Events(), std::vector<int32_t>{kStateOpened});
  gate.Release();
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.events.size() >= 3; }));
  EXPECT_EQ(recorder_.Events(), (std::vector<int32_t>{kStateOpened, kStateError, kStateClosed}));
  EXPECT_EQ(transport->StateCommunication(), kStateClosed);
}

}  // namespace

// A peer that does not read: what its socket cannot take waits for the loop, which goes
// on serving other connections meanwhile; sends are refused whole once too much waits,
// and everything taken reaches the peer, in order, once it reads again.
TEST(EthernetComBlockedPeer, UnsentBytesWaitInTheLoopWithoutStallingIt) {
  LoopbackServer stalled;
  LoopbackServer other;
  Recorder stalled_recorder;
  Recorder other_recorder;
  auto blocked = MakeTransport(stalled_recorder, "127.0.0.1", stalled.port());
  auto healthy = MakeTransport(other_recorder, "127.0.0.1", other.port());
  ASSERT_TRUE(stalled.Accept());
  ASSERT_TRUE(other.Accept());
  ASSERT_TRUE(stalled_recorder.WaitUntil([](Recorder& r) { return !r.events.empty(); }));
  ASSERT_TRUE(other_recorder.WaitUntil([](Recorder& r) { return !r.events.empty(); }));

  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> taken;
  bool refused = false;
  // The bound stops the test after 2000 chunks of 64 KiB, which is 125 MiB, if no send is ever
  // refused.
  for (int round = 0; round < 2000 && !refused; ++round) {
    std::vector<uint8_t> chunk(kChunk);
    // Each byte depends on its position in the accepted stream: the second chunk starts at 65536 %
    // 251 = 25, so a lost or swapped chunk is noticed.
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>((taken.size() + i) % 251);
    if (blocked->SendData(chunk.data(), static_cast<int32_t>(kChunk))) {
      // Only accepted chunks are kept, so any part of the refused one reaching the peer would
      // spoil the comparison.
      taken.insert(taken.end(), chunk.begin(), chunk.end());
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the peer's socket never filled up";
  EXPECT_EQ(LastErrorText(), kCannotSend);

  const uint8_t hello[] = {7, 8, 9};
  ASSERT_TRUE(other.SendAll(hello, sizeof hello));
  EXPECT_TRUE(other_recorder.WaitUntil([](Recorder& r) { return r.bytes.size() == 3; }));

  std::vector<uint8_t> received;
  received.reserve(taken.size());
  std::vector<uint8_t> buffer(256 * 1024);
  for (int round = 0; round < 100000 && received.size() < taken.size(); ++round) {
    const ssize_t got = stalled.Receive(buffer.data(), buffer.size());
    if (got <= 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + got);
  }
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
  // content.
  EXPECT_TRUE(received == taken) << received.size() << " of " << taken.size() << " bytes";
  // A refusal for lack of room leaves the connection open, unlike a send that fails after a reset.
  EXPECT_EQ(stalled_recorder.Events(), std::vector<int32_t>{kStateOpened});
}
