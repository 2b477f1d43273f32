// The two senders where no module is needed: a connection without a transport
// (every send fails), the send token, ReadyToSend, repetitive control and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Commanagement/Commanagement.h"
#include "Commanagement/engine_test_support.h"
#include "Senders/on_demand_sender.h"
#include "Senders/polling_sender.h"

namespace {

using engine_test::WaitUntil;
using platform::WaitResult;

const InitialTestCapture kBrivex{8, 0, 2, 5, 0, 0};
constexpr char kOnDemandSendFailed[] = "EthernetCom->SendData Failed\t(TThreadSend::Execute)";

class SenderThreadsTest : public ::testing::Test {
 protected:
  SenderThreadsTest() { c_.SetIPAddressText("127.0.0.1"); }

  // What _Brivex_SendData_MAINPORT does once ReadyToSend allows it.
  void Send() {
    c_.TakeHostTurn();
    c_.OnDemandSender().NewSend();
  }
  bool ReadyAgain() {
    return WaitUntil([this] { return c_.ReadyToSend(); });
  }
  // True when the token is free; it is put back at once.
  bool TokenFree() {
    if (c_.SendToken().Wait(2000) != WaitResult::Signaled) return false;
    c_.SendToken().GiveBack();
    return true;
  }
  CPollingSender& Poller() { return c_.PollingSender(); }

  engine_test::LogCapture log_;
  CComManagement c_{kBrivex};
};

TEST_F(SenderThreadsTest, ASendWithNothingAskedReleasesTheHostAndTheToken) {
  Send();
  ASSERT_TRUE(ReadyAgain());
  EXPECT_TRUE(TokenFree());
  EXPECT_EQ(log_.Text(), "");
}

// A failed send does not end the on-demand sender: it reports, gives the token back,
// releases the host, and carries out the next send.
TEST_F(SenderThreadsTest, FailedSendIsReportedAndTheSenderCarriesOn) {
  for (int round = 1; round <= 2; ++round) {
    c_.RequestMarks().MarkRead(wire::TYPE, false);
    Send();
    ASSERT_TRUE(ReadyAgain());
    EXPECT_TRUE(WaitUntil([&] { return log_.Count(kOnDemandSendFailed) == round; }));
    EXPECT_TRUE(TokenFree());
  }
}

// With the token free, the caller's own thread builds and sends the first slot: the
// outcome is there when NewSend returns, without waiting for the sender thread.
TEST_F(SenderThreadsTest, WithTheTokenFreeTheCallersThreadSendsTheFirstSlot) {
  Send();  // nothing asked
  EXPECT_TRUE(c_.ReadyToSend());
  c_.RequestMarks().MarkRead(wire::TYPE, false);
  Send();  // no transport: the send fails
  EXPECT_EQ(log_.Count(kOnDemandSendFailed), 1);
  EXPECT_TRUE(c_.ReadyToSend());
  EXPECT_TRUE(TokenFree());
}

TEST_F(SenderThreadsTest, TokenNotObtainedKeepsTheMarksAndReleasesTheHost) {
  ASSERT_EQ(c_.SendToken().Wait(0), WaitResult::Signaled);  // the test holds the token
  c_.RequestMarks().MarkRead(wire::TYPE, false);
  Send();
  ASSERT_TRUE(WaitUntil([this] { return c_.ReadyToSend(); }, std::chrono::seconds(10)));
  EXPECT_EQ(log_.Count("Event HevSync Timeout reached\t(TThreadSend::Execute)"), 1);
  EXPECT_TRUE(engine_test::WithMarks(
      c_, [](const CRequestMarks& m) { return m.ReadAsked() && m.ReadMarked(wire::TYPE); }));
}

TEST_F(SenderThreadsTest, StopParksThePollerAndStartResumesIt) {
  c_.RepetitiveSetPeriod(5);
  EXPECT_TRUE(Poller().Suspended());  // a period change keeps it parked
  EXPECT_EQ(Poller().PeriodMs(), 5);
  c_.RepetitiveStart();
  ASSERT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() >= 3; }));

  c_.RepetitiveStop();
  ASSERT_TRUE(WaitUntil([&] { return Poller().Suspended(); }));
  const uint64_t parked_at = Poller().CyclesTaken();
  // Parked: three periods pass without a cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * 5 + 5));
  EXPECT_EQ(Poller().CyclesTaken(), parked_at);
  EXPECT_TRUE(TokenFree());

  c_.RepetitiveSetPeriod(7);
  EXPECT_TRUE(Poller().Suspended());
  c_.RepetitiveStart();
  EXPECT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() > parked_at; }));
  c_.RepetitiveSetPeriod(3);  // while running: running afterwards
  EXPECT_FALSE(Poller().Suspended());
  EXPECT_EQ(Poller().PeriodMs(), 3);
  const uint64_t before = Poller().CyclesTaken();
  EXPECT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() > before + 3; }));
}

// Ticks that fall while the loop is held up start one cycle between them, and the rest
// are counted as merged.
TEST_F(SenderThreadsTest, TicksThatFallWhileTheLoopIsBusyMergeAndAreCounted) {
  c_.RepetitiveSetPeriod(2);
  c_.RepetitiveStart();
  ASSERT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() >= 3; }));
  const uint64_t merged_before = Poller().MergedTicks();
  c_.Loop().RunSync([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  const uint64_t cycles_after_busy = Poller().CyclesTaken();
  ASSERT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() >= cycles_after_busy + 2; }));
  c_.RepetitiveStop();
  ASSERT_TRUE(WaitUntil([&] { return Poller().Suspended(); }));
  // Fifteen due times passed during the 30 ms; one of them started a cycle.
  EXPECT_GE(Poller().MergedTicks() - merged_before, 10u);
}

TEST_F(SenderThreadsTest, ResetParksThePollerAndClearsTheRepetitiveSet) {
  c_.RequestMarks().MarkRead(wire::INPUTS, true);
  c_.RequestMarks().MarkRead(wire::INPUTVOLTAGEVALUE0 + 4, true);
  const uint8_t i2c_read[3] = {0x50, 0, 1};
  c_.RequestMarks().AskI2C(true, i2c_read, 3, 1);
  c_.RequestMarks().MarkRead(wire::TYPE, false);
  c_.RepetitiveSetPeriod(5);
  c_.RepetitiveStart();
  ASSERT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() >= 2; }));
  c_.RepetitiveReset();
  EXPECT_TRUE(Poller().Suspended());
  EXPECT_FALSE(engine_test::WithMarks(c_, [](const CRequestMarks& m) {
    return m.RepetitiveAsked() || m.RepetitiveMarked(wire::INPUTS) ||
           m.RepetitiveMarked(wire::INPUTVOLTAGEVALUE0 + 4) || m.I2CAsked(true) != nullptr;
  }));
  // On-demand marks are not the poller's.
  EXPECT_TRUE(engine_test::WithMarks(
      c_, [](const CRequestMarks& m) { return m.ReadAsked() && m.ReadMarked(wire::TYPE); }));
}

// A start racing with the poller's own stop at the end of a cycle is never lost.
TEST_F(SenderThreadsTest, StartAfterStopAlwaysResumes) {
  c_.RepetitiveSetPeriod(1);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    c_.RepetitiveStart();
    c_.RepetitiveStop();
    c_.RepetitiveStart();
    const uint64_t before = Poller().CyclesTaken();
    ASSERT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() > before + 1; }));
  }
}

// Setting the period changes only the period: the period in force changes nothing, a new
// one counts from the last tick. A host that applies its settings again and again (here
// every 20 ms, period 100) never holds polling back.
TEST_F(SenderThreadsTest, SettingThePeriodKeepsTheScheduleOfTheLastTick) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // The time from a tick to the next one, when `change` runs `after` past that tick.
  const auto next_tick_after = [&](int period, milliseconds after, int new_period) {
    c_.RepetitiveSetPeriod(period);
    c_.RepetitiveStart();
    const uint64_t seen = Poller().CyclesTaken();
    EXPECT_TRUE(WaitUntil([&] { return Poller().CyclesTaken() > seen; }));
    const uint64_t ticked = Poller().CyclesTaken();
    const auto tick = Clock::now();
    std::this_thread::sleep_for(after);
    c_.RepetitiveSetPeriod(new_period);
    EXPECT_TRUE(
        WaitUntil([&] { return Poller().CyclesTaken() > ticked; }, std::chrono::seconds(5)));
    const auto gap = std::chrono::duration_cast<milliseconds>(Clock::now() - tick);
    c_.RepetitiveReset();  // parks at once
    return gap;
  };
  // Longer: one new period after the tick (not after the change).
  const milliseconds longer = next_tick_after(1000, milliseconds(500), 2000);
  EXPECT_GT(longer, milliseconds(1900));
  EXPECT_LT(longer, milliseconds(2300));
  // Shorter, with the new period already past: at once.
  const milliseconds shorter = next_tick_after(1000, milliseconds(600), 500);
  EXPECT_GT(shorter, milliseconds(590));
  EXPECT_LT(shorter, milliseconds(900));

  c_.RepetitiveSetPeriod(100);
  c_.RepetitiveStart();
  const uint64_t before = Poller().CyclesTaken();
  for (int i = 0; i < 50; ++i) {
    c_.RepetitiveSetPeriod(100);
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(Poller().CyclesTaken() - before, 7u) << "1 s at 100 ms";
}

// Destruction ends every wait at once, whatever each thread is doing.
TEST(SenderThreadsShutdown, DestructionEndsEveryWait) {
  enum class State { Idle, PollingBetweenTicks, WaitingForTheToken, StoppedPoller };
  for (State state :
       {State::Idle, State::PollingBetweenTicks, State::WaitingForTheToken, State::StoppedPoller}) {
    SCOPED_TRACE(static_cast<int>(state));
    auto c = std::make_unique<CComManagement>(kBrivex);
    switch (state) {
      case State::Idle:
        break;
      case State::PollingBetweenTicks:
        c->RepetitiveSetPeriod(60000);
        c->RepetitiveStart();
        ASSERT_TRUE(WaitUntil([&] { return c->PollingSender().CyclesTaken() >= 1; }));
        break;
      case State::WaitingForTheToken:
        ASSERT_EQ(c->SendToken().Wait(0), WaitResult::Signaled);
        c->TakeHostTurn();
        c->OnDemandSender().NewSend();
        break;
      case State::StoppedPoller:
        c->RepetitiveSetPeriod(1);
        c->RepetitiveStart();
        c->RepetitiveStop();
        ASSERT_TRUE(WaitUntil([&] { return c->PollingSender().Suspended(); }));
        break;
    }
    const auto start = std::chrono::steady_clock::now();
    c.reset();
    // Well under the senders' 3000 ms waits: the destructor cut them short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  }
}

}  // namespace
