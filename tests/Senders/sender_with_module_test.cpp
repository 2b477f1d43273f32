// The senders against a simulated module on loopback: exchanges of one and more slots,
// lost and late answers, polling, and the two senders sharing the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "Commanagement/engine_test_support.h"
#include "Commanagement/module_connection.h"
#include "Senders/polling_sender.h"

namespace {

using engine_test::AskAllReads;
using engine_test::LogCapture;
using engine_test::ModuleConnection;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kOnDemandAckTimeout[] = "Event HevAck Timeout reached\t(TThreadSend::Execute)";
constexpr char kPollerAckTimeout[] =
    "Event HevAck Timeout reached\t(TThreadSendContinuous::Execute)";

bool TokenFree(CComManagement& c) {
  if (c.SendToken().Wait(4000) != platform::WaitResult::Signaled) return false;
  c.SendToken().GiveBack();
  return true;
}

class SenderWithModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_.Connected()); }

  LogCapture log_;
  ModuleConnection m_;
};

TEST_F(SenderWithModuleTest, OneSlotExchangeCallsTheHostAndFreesTheToken) {
  // Slow enough an answer that the second send surely finds the exchange outstanding.
  m_.SetFaults([](brivex::sim::Faults& f) { f.reply_delay_ms = 300; });
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
  ASSERT_TRUE(m_.Send());
  EXPECT_FALSE(m_.Send());  // refused while the exchange is outstanding
  ASSERT_TRUE(m_.host.WaitForImage(0, [](const RegisterImage& r) { return r.TCPTIMEOUTReceived; }));
  EXPECT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }));
  EXPECT_TRUE(TokenFree(*m_.c));
  EXPECT_EQ(m_.sim->GetCounters().Frames(0x21), 1);
}

// Every read, a write, a full I2C transaction and a scan: four slots, each sent after
// the whole answer to the one before (also when the answers come in pieces), and the
// host called once with every answer decoded.
TEST_F(SenderWithModuleTest, FourSlotExchangeCallsTheHostOnceWithEveryAnswer) {
  auto ask = [](CComManagement& c) {
    AskAllReads(c);
    RegisterImage values{};
    values.OUTPUTS[3] = 1;
    engine_test::AskWrite(c, wire::OUTPUTS, values);
    // A read of 170 bytes from the EEPROM at 0x50: address, w = 0, r = 170, padded to 172.
    uint8_t eeprom_read[172] = {0x50, 0, 170};
    c.RequestMarks().AskI2C(false, eeprom_read, 172, 77);
    c.RequestMarks().AskScan();
  };
  int answers = 0;
  for (int chunk : {0, 7}) {
    SCOPED_TRACE(chunk);
    m_.SetFaults([chunk](brivex::sim::Faults& f) {
      f.split_chunk = chunk;
      f.split_gap_ms = 1;
    });
    const size_t before = m_.host.Calls();
    m_.Ask(ask);
    ASSERT_TRUE(m_.Send());
    ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }, seconds(10)));
    ASSERT_TRUE(
        m_.host.WaitForImage(before, [](const RegisterImage& r) { return r.ScanReceived; }));
    const std::vector<RegisterImage> images = m_.host.Images();
    ASSERT_EQ(images.size(), before + 1);
    const RegisterImage& r = images.back();
    EXPECT_TRUE(r.TYPEReceived && r.INPUTSReceived && r.INPUTVOLTAGEVALUEReceived[15]);
    EXPECT_TRUE(r.OUTPUTSWritten);
    EXPECT_TRUE(r.I2CReceived);
    EXPECT_EQ(r.I2CAskID, 77);
    EXPECT_GT(r.ScanLength, 0);
    answers += 4;
    // The module counts an answer once its last piece has left, which may be after the
    // host has it.
    EXPECT_TRUE(m_.sim->WaitFor(
        [answers](const auto& counters) { return counters.main_answers_sent == answers; },
        milliseconds(5000)));
  }
  EXPECT_EQ(log_.Text(), "");
}

// A damaged answer to the first slot ends the exchange at once: the host is called with
// nothing received, the other slots never go out, and nothing waits for a time-out.
TEST_F(SenderWithModuleTest, ADamagedAnswerToTheFirstSlotEndsTheExchange) {
  m_.SetFaults([](brivex::sim::Faults& f) { f.corrupt_checksum = true; });
  m_.Ask([](CComManagement& c) {
    AskAllReads(c);
    c.RequestMarks().AskScan();  // in a second slot, behind the read of every register
  });
  ASSERT_TRUE(m_.Send());
  ASSERT_TRUE(m_.host.WaitForImage(0, [](const RegisterImage&) { return true; }));
  EXPECT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }));
  EXPECT_TRUE(TokenFree(*m_.c));
  const RegisterImage r = m_.host.Images().back();
  EXPECT_FALSE(r.TYPEReceived || r.ScanReceived);
  EXPECT_EQ(m_.sim->GetCounters().Frames(0x05), 0);
  EXPECT_EQ(log_.Count(kOnDemandAckTimeout), 0);
  EXPECT_EQ(log_.Count("Event HevMultiplePacket Timeout reached\t(TThreadSend::Execute)"), 0);
}

// No answer: the sender reports after 3000 ms and releases the host and the token. The
// answer that comes after that belongs to no request any more: it is dropped, and a
// request made meanwhile leaves only once it is in, so each answer the host sees is the
// answer to its own request.
TEST_F(SenderWithModuleTest, ALateAnswerIsDroppedAndNeverTakenForTheNextOne) {
  m_.SetFaults([](brivex::sim::Faults& f) { f.reply_delay_ms = 3600; });
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
  ASSERT_TRUE(m_.Send());
  ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }, seconds(10)));
  EXPECT_EQ(log_.Count(kOnDemandAckTimeout), 1);
  EXPECT_EQ(m_.host.Calls(), 0u);
  EXPECT_TRUE(TokenFree(*m_.c));

  m_.SetFaults([](brivex::sim::Faults& f) { f.reply_delay_ms = 0; });
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::INPUTS, false); });
  ASSERT_TRUE(m_.Send());
  ASSERT_TRUE(m_.host.WaitForImage(
      0, [](const RegisterImage& r) { return r.INPUTSReceived; }, seconds(5)));
  ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }));
  EXPECT_EQ(m_.host.Calls(), 1u);
  EXPECT_FALSE(m_.host.Images().back().TCPTIMEOUTReceived);
  EXPECT_EQ(log_.Count("Late answer dropped: its request was given up\t(ReceivedRawData)"), 1);
  // The module counts an answer once it has left: the host may have it a moment before.
  EXPECT_TRUE(
      m_.sim->WaitFor([](const auto& c) { return c.main_answers_sent >= 2; }, milliseconds(5000)));
  EXPECT_EQ(m_.sim->GetCounters().main_answers_sent, 2);
}

// One answer to a repetitive cycle that comes past its wait (but before the line has
// been quiet long enough to lose the connection) stalls neither sender.
TEST_F(SenderWithModuleTest, PollingAndOnDemandRecoverFromALateAnswer) {
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::INPUTS, true); });
  m_.c->RepetitiveSetPeriod(20);
  m_.SetFaults([](brivex::sim::Faults& f) { f.reply_delay_ms = CExchange::kWaitMs + 400; });
  m_.c->RepetitiveStart();
  ASSERT_TRUE(
      engine_test::WaitUntil([&] { return log_.Count(kPollerAckTimeout) >= 1; }, seconds(10)));
  m_.SetFaults([](brivex::sim::Faults& f) { f.reply_delay_ms = 0; });
  const size_t calls = m_.host.Calls();
  ASSERT_TRUE(m_.host.WaitForImage(
      calls, [](const RegisterImage& r) { return r.INPUTSReceived; }, seconds(10)));
  // The on-demand sender gets its turn between two cycles.
  ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }, seconds(10)));
  const size_t before = m_.host.Calls();
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
  ASSERT_TRUE(m_.Send());
  EXPECT_TRUE(m_.host.WaitForImage(
      before, [](const RegisterImage& r) { return r.TCPTIMEOUTReceived; }, seconds(10)));
  EXPECT_EQ(log_.Count("Late answer dropped: its request was given up\t(ReceivedRawData)"), 1);
  EXPECT_EQ(m_.c->TransportState(), kStateOpened);
}

// A host that sets the period again and again while cycles are outstanding (each answer
// takes 300 ms here) does not hold polling back: the schedule keeps its last tick.
TEST_F(SenderWithModuleTest, SettingThePeriodWhileACycleIsOutstandingKeepsPolling) {
  m_.SetFaults([](brivex::sim::Faults& f) { f.reply_delay_ms = 300; });
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::INPUTS, true); });
  m_.c->RepetitiveSetPeriod(100);
  m_.c->RepetitiveStart();
  for (int i = 0; i < 60; ++i) {
    m_.c->RepetitiveSetPeriod(i % 2 == 0 ? 150 : 100);
    std::this_thread::sleep_for(milliseconds(50));
  }
  m_.c->RepetitiveStop();
  EXPECT_GE(m_.host.Calls(), 6u) << "3 s of cycles of about 300 ms";
}

// While polling runs fast, every on-demand send takes its turn between two cycles: the
// two builders never overlap, so each answer carries what its own request asked.
TEST_F(SenderWithModuleTest, OnDemandSendsTakeTheirTurnBetweenRepetitiveCycles) {
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::INPUTS, true); });
  m_.c->RepetitiveSetPeriod(1);
  m_.c->RepetitiveStart();
  ASSERT_TRUE(m_.host.WaitForImage(0, [](const RegisterImage& r) { return r.INPUTSReceived; }));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->ReadyToSend(); }));
    const size_t before = m_.host.Calls();
    m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
    ASSERT_TRUE(m_.Send());
    ASSERT_TRUE(
        m_.host.WaitForImage(before, [](const RegisterImage& r) { return r.TCPTIMEOUTReceived; }));
  }
  for (const RegisterImage& r : m_.host.Images()) {
    EXPECT_FALSE(r.TCPTIMEOUTReceived && r.INPUTSReceived);
  }
  EXPECT_EQ(m_.c->NbChecksumError(), 0);
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(SenderWithModuleTest, PollingSendsTheRepetitiveSetEachPeriodUntilStopped) {
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::INPUTS, true); });
  m_.c->RepetitiveSetPeriod(10);
  m_.c->RepetitiveStart();
  ASSERT_TRUE(m_.host.WaitUntil([](const std::vector<RegisterImage>& images, const auto&,
                                   const auto&) { return images.size() >= 5; }));
  for (const RegisterImage& r : m_.host.Images()) EXPECT_TRUE(r.INPUTSReceived);
  m_.c->RepetitiveStop();
  ASSERT_TRUE(engine_test::WaitUntil([&] { return m_.c->PollingSender().Suspended(); }));
  const int frames = m_.sim->GetCounters().Frames(0x21);
  std::this_thread::sleep_for(milliseconds(3 * 10 + 10));  // three periods pass
  EXPECT_EQ(m_.sim->GetCounters().Frames(0x21), frames);
}

// A host that sends its next request from inside its data callback, while the sender
// still waits for the acknowledgement of the exchange that is ending: none is lost.
TEST_F(SenderWithModuleTest, SendsFromInsideTheCallbackAreNeverLost) {
  constexpr int kRounds = 200;
  std::atomic<int> sent{1};
  m_.host.SetOnData([&](const RegisterImage&) {
    if (sent >= kRounds) return;
    ++sent;
    m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
    EXPECT_TRUE(m_.Send());
  });
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
  ASSERT_TRUE(m_.Send());
  ASSERT_TRUE(
      m_.host.WaitUntil([](const std::vector<RegisterImage>& images, const auto&,
                           const auto&) { return images.size() >= static_cast<size_t>(kRounds); },
                        seconds(20)));
  m_.host.SetOnData(nullptr);
  for (const RegisterImage& r : m_.host.Images()) EXPECT_TRUE(r.TCPTIMEOUTReceived);
  EXPECT_EQ(m_.sim->GetCounters().Frames(0x21), kRounds);
  EXPECT_EQ(log_.Text(), "");
}

// Closing while a sender waits for an answer that will not come ends at once.
TEST_F(SenderWithModuleTest, ClosingWhileWaitingForAnAnswerEndsTheWait) {
  m_.SetFaults([](brivex::sim::Faults& f) { f.no_reply = true; });
  m_.Ask([](CComManagement& c) { c.RequestMarks().MarkRead(wire::TCPTIMEOUT, false); });
  ASSERT_TRUE(m_.Send());
  ASSERT_TRUE(m_.sim->WaitFor([](const auto& counters) { return counters.Frames(0x21) == 1; },
                              milliseconds(5000)));
  const auto start = std::chrono::steady_clock::now();
  m_.c->DestroyTransport();
  m_.c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(log_.Count(kOnDemandAckTimeout), 0);
}

// A host may close the connection from inside its data callback, as the close export
// does: transport first, then the engine, all on the event thread.
TEST_F(SenderWithModuleTest, HostClosingInsideItsCallback) {
  CComManagement* engine = m_.c.release();
  // The export keeps the connection alive until its send call returns; so does the test.
  std::promise<void> send_returned;
  std::shared_future<void> sent = send_returned.get_future().share();
  m_.host.SetOnData([engine, sent](const RegisterImage&) {
    sent.wait();
    engine->DestroyTransport();
    delete engine;
  });
  engine->RequestMarks().MarkRead(wire::TCPTIMEOUT, false);
  ASSERT_TRUE(engine->TakeHostTurn());
  engine->OnDemandSender().NewSend();
  send_returned.set_value();
  ASSERT_TRUE(m_.host.WaitForImage(0, [](const RegisterImage& r) { return r.TCPTIMEOUTReceived; }));
  EXPECT_TRUE(m_.sim->WaitFor([](const auto& counters) { return counters.open_connections == 0; },
                              milliseconds(5000)));
}

}  // namespace
