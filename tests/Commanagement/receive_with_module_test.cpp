// The receive path behind a real transport, fed by a simulated module that misbehaves
// on demand, the RS-232 bridge hook, and the silence of the hooks after a close.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "Commanagement/engine_test_support.h"
#include "Commanagement/module_connection.h"

namespace {

using engine_test::LogCapture;
using engine_test::ModuleConnection;
using engine_test::RecordingHost;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ReceiveWithModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_.Connected()); }

  // Sends one on-demand read of TCPTIMEOUT and INPUTS and waits until the exchange has
  // ended and the host has been called for it. ReadyToSend is released before the host
  // callback runs, so it alone does not say the image has been handed over.
  bool ReadTimeoutAndInputs(size_t* images_before) {
    *images_before = m_.host.Images().size();
    m_.Ask([](CComManagement& c) {
      c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false);
      c.RequestMarks().MarkRead(wire::INPUTS, false);
    });
    return m_.Send() && engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }, seconds(10)) &&
           engine_test::WaitUntil([&] { return m_.host.Images().size() > *images_before; },
                                  seconds(10));
  }
  bool AnyImageSince(size_t first, bool (*match)(const RegisterImage&)) {
    const std::vector<RegisterImage> images = m_.host.Images();
    for (size_t i = first; i < images.size(); ++i) {
      if (match(images[i])) return true;
    }
    return false;
  }

  LogCapture log_;
  ModuleConnection m_;
};

// However the module's answers are cut, and however far apart the pieces come, each
// exchange calls the host once, with its answer complete.
TEST_F(ReceiveWithModuleTest, AnswersInPiecesCallTheHostOnceWithTheWholeAnswer) {
  for (int chunk = 1; chunk <= 8; ++chunk) {
    SCOPED_TRACE(chunk);
    m_.SetFaults([chunk](brivex::sim::Faults& f) {
      f.split_chunk = chunk;
      f.split_gap_ms = chunk == 8 ? 30 : 1;
    });
    size_t before = 0;
    ASSERT_TRUE(ReadTimeoutAndInputs(&before));
    const std::vector<RegisterImage> images = m_.host.Images();
    ASSERT_EQ(images.size(), before + 1);
    EXPECT_TRUE(images.back().TCPTIMEOUTReceived && images.back().INPUTSReceived);
  }
  EXPECT_EQ(m_.c->NbChecksumError(), 0);
  EXPECT_EQ(log_.Text(), "");
}

// Polling every 20 ms a module whose answers come in pieces 30 ms apart: every cycle
// waits for its whole answer, so every callback carries it.
TEST_F(ReceiveWithModuleTest, PollingFasterThanThePiecesArriveReportsOnlyWholeAnswers) {
  m_.SetFaults([](brivex::sim::Faults& f) {
    f.split_chunk = 4;
    f.split_gap_ms = 30;
  });
  m_.Ask([](CComManagement& c) {
    c.RequestMarks().MarkRead(wire::INPUTS, true);
    c.RequestMarks().MarkRead(wire::VOLTAGE, true);
  });
  m_.c->RepetitiveSetPeriod(20);
  m_.c->RepetitiveStart();
  ASSERT_TRUE(m_.host.WaitUntil([](const std::vector<RegisterImage>& images, const auto&,
                                   const auto&) { return images.size() >= 4; },
                                seconds(10)));
  m_.c->RepetitiveStop();
  for (const RegisterImage& r : m_.host.Images()) {
    EXPECT_TRUE(r.INPUTSReceived && r.VOLTAGEReceived);
  }
  EXPECT_EQ(log_.Text(), "");
}

// Two answers merged into one send: the second exchange's answer is held back by the
// module until its request comes, and each exchange gets its own.
TEST_F(ReceiveWithModuleTest, MergedAnswersEndTheirOwnExchanges) {
  m_.SetFaults([](brivex::sim::Faults& f) {
    f.merge_replies = true;
    f.merge_window_ms = 100;
  });
  for (int round = 0; round < 3; ++round) {
    size_t before = 0;
    ASSERT_TRUE(ReadTimeoutAndInputs(&before));
    const std::vector<RegisterImage> images = m_.host.Images();
    ASSERT_EQ(images.size(), before + 1);
    EXPECT_TRUE(images.back().TCPTIMEOUTReceived && images.back().INPUTSReceived);
  }
  EXPECT_EQ(log_.Text(), "");
}

// A damaged answer still ends its exchange at once (the host is called with nothing
// received, without waiting for the time-out), and the next one is decoded. An answer
// whose length no answer can have is not one: its bytes are dropped, the exchange ends by
// its time-out, and since the answer it owes can then never come, nothing on the
// connection can be told from a late answer any more: it is dropped (2, then 0).
TEST_F(ReceiveWithModuleTest, DamagedAnswersAreCountedAndTheNextOneIsDecoded) {
  struct Case {
    const char* name;
    void (*fault)(brivex::sim::Faults&);
    const char* message;
    bool host_called;
  };
  const Case cases[] = {
      {"corrupt checksum", [](brivex::sim::Faults& f) { f.corrupt_checksum = true; },
       "ChecksumError occurs. Nb of ChecksumError = 1\t(ReceivedRawData)", true},
      {"unknown register", [](brivex::sim::Faults& f) { f.unknown_register = true; },
       "Register address of received data unknown\t(ReceivedDataAnalyse)", true},
      {"oversized frame", [](brivex::sim::Faults& f) { f.oversized_frame = true; },
       "Received frame too long, dropped. Payload length = ", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    m_.SetFaults(test.fault);
    const size_t before = m_.host.Images().size();
    m_.Ask([](CComManagement& c) {
      c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false);
      c.RequestMarks().MarkRead(wire::INPUTS, false);
    });
    ASSERT_TRUE(m_.Send());
    ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }, seconds(10)));
    if (test.host_called) {
      EXPECT_TRUE(engine_test::WaitUntil([&] { return m_.host.Images().size() > before; }));
    }
    EXPECT_EQ(m_.host.Images().size(), before + (test.host_called ? 1 : 0));
    EXPECT_EQ(log_.Count("Event HevAck Timeout reached\t(TThreadSend::Execute)"),
              test.host_called ? 0 : 1);
    EXPECT_EQ(log_.CountStartingWith(test.message), 1);
    EXPECT_FALSE(AnyImageSince(before, [](const RegisterImage& r) { return r.INPUTSReceived; }));
    m_.SetFaults([](brivex::sim::Faults& f) { f = brivex::sim::Faults{}; });
    if (!test.host_called) break;
    size_t again = 0;
    ASSERT_TRUE(ReadTimeoutAndInputs(&again));
    EXPECT_TRUE(m_.host.WaitForImage(
        again, [](const RegisterImage& r) { return r.TCPTIMEOUTReceived && r.INPUTSReceived; }));
  }
  EXPECT_EQ(m_.c->NbChecksumError(), 1);
  EXPECT_GE(m_.c->NbResynchronisations(), 1);
  EXPECT_TRUE(m_.host.WaitUntil([](const auto&, const std::vector<int32_t>& states,
                                   const auto&) { return states.back() == kStateClosed; },
                                std::chrono::milliseconds(10000)));
  EXPECT_EQ(m_.host.States(), (std::vector<int32_t>{kStateOpened, kStateError, kStateClosed}));
  EXPECT_EQ(log_.CountStartingWith("Connection dropped: the module owes an answer"), 1);
}

// A module that floods garbage is dropped, reported as a socket error (2, then 0), with
// its reason logged; one that mixes damaged frames with good ones keeps its connection,
// and its checksum errors leave a bounded log.
TEST_F(ReceiveWithModuleTest, AFloodingModuleIsContained) {
  m_.SetFaults([](brivex::sim::Faults& f) { f.flood_frames = 400; });
  size_t before = 0;
  ASSERT_TRUE(ReadTimeoutAndInputs(&before));
  ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->NbChecksumError() >= 200; }));
  EXPECT_EQ(m_.c->TransportState(), kStateOpened);
  EXPECT_EQ(log_.CountStartingWith("ChecksumError occurs. Nb of ChecksumError = "), 10);
  EXPECT_LE(log_.CountStartingWith("ChecksumError occurs."), 13);
  // Each good unasked frame is reported on its own.
  EXPECT_TRUE(m_.host.WaitUntil([&](const std::vector<RegisterImage>& images, const auto&,
                                    const auto&) { return images.size() >= before + 201; }));

  m_.SetFaults([](brivex::sim::Faults& f) {
    f = brivex::sim::Faults{};
    f.flood_bytes = 1 << 20;
  });
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
  ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }));
  ASSERT_TRUE(m_.Send());
  ASSERT_TRUE(m_.host.WaitUntil([](const auto&, const std::vector<int32_t>& states, const auto&) {
    return states.size() >= 3 && states[states.size() - 2] == kStateError &&
           states.back() == kStateClosed;
  }));
  EXPECT_EQ(log_.CountStartingWith("Connection dropped: 16 damaged frames in a row."), 1);
  EXPECT_TRUE(m_.sim->WaitFor([](const auto& counters) { return counters.open_connections == 0; },
                              milliseconds(5000)));
}

// A burst larger than one read event (the module writes 20000 bytes at once) reaches a
// host that fetches exactly the count it is given: every byte, in order, in pieces of at
// most 360; a larger capacity, or a second fetch, returns the same piece.
TEST(Rs232Hook, ABurstReachesTheHostInPiecesOfAtMost360) {
  ModuleConnection m(false);
  ASSERT_TRUE(m.Connected());
  std::vector<uint8_t> bytes(20000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  m.SetFaults([&](brivex::sim::Faults& f) { f.rs232_echo_batch = static_cast<int>(bytes.size()); });
  ASSERT_TRUE(m.c->SendOnTransport(bytes.data(), static_cast<int32_t>(bytes.size())));
  auto total = [](const std::vector<RecordingHost::Rs232Event>& events) {
    size_t sum = 0;
    for (const auto& e : events) sum += e.exact.size();
    return sum;
  };
  ASSERT_TRUE(m.host.WaitUntil(
      [&](const auto&, const auto&, const std::vector<RecordingHost::Rs232Event>& events) {
        return total(events) >= bytes.size();
      }));
  std::vector<uint8_t> received;
  const auto events = m.host.Rs232Events();
  for (const RecordingHost::Rs232Event& e : events) {
    EXPECT_GT(e.reported, 0);
    EXPECT_LE(e.reported, 360);
    EXPECT_EQ(e.exact.size(), static_cast<size_t>(e.reported));
    EXPECT_EQ(e.large, e.exact);
    received.insert(received.end(), e.exact.begin(), e.exact.end());
  }
  EXPECT_EQ(received, bytes);
  EXPECT_GE(events.size(), (bytes.size() + 359) / 360);
}

// A close can come while the open call is still building the transport (from inside
// the transport's first Com_Event): a transport attached after DestroyTransport is
// destroyed at once, and the host hears nothing of it.
TEST(EngineTransport, AttachedAfterTheCloseIsDestroyedAndReachesNoHost) {
  ModuleConnection m;
  ASSERT_TRUE(m.Connected());
  m.c->DestroyTransport();
  size_t states_after_close = 0;
  m.host.WaitUntil([&](const auto&, const std::vector<int32_t>& states, const auto&) {
    states_after_close = states.size();
    return true;
  });
  m.c->AttachTransport(true, brivex::sim::kMainPort);
  EXPECT_EQ(m.c->TransportState(), kStateClosed);
  EXPECT_FALSE(m.host.WaitUntil([&](const auto&, const std::vector<int32_t>& states,
                                    const auto&) { return states.size() > states_after_close; },
                                milliseconds(300)));
}

}  // namespace
