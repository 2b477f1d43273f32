// The reconnecting session against simulated modules on a loopback address that go away
// and come back: it reopens, polls again, says what happened, and never sends a pending
// request twice.
#include "reconnecting_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/sim_fixture.h"

namespace {

using brivex_reconnect::Backoff;
using brivex_reconnect::Clock;
using brivex_reconnect::Options;
using brivex_reconnect::ReconnectingSession;
using brivex_reconnect::Reply;
using brivex_reconnect::Transition;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Wait = ReconnectingSession::Wait;

constexpr uint16_t kWriteRequest = 0x0022;

TEST(ReconnectBackoff, DoublesFromHalfASecondToThirtyJitteredAndStartsOverOnReset) {
  Backoff backoff(milliseconds(500), seconds(30), 7);
  const double bounds_s[] = {0.5, 1, 2, 4, 8, 16, 30, 30, 30};
  for (int round = 0; round < 2; ++round) {
    std::set<Clock::rep> distinct;
    for (double bound_s : bounds_s) {
      const auto bound =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound_s));
      EXPECT_EQ(backoff.NextBound(), bound);
      const Clock::duration delay = backoff.Next();
      EXPECT_GE(delay, bound / 2) << bound_s;
      EXPECT_LE(delay, bound) << bound_s;
      distinct.insert(delay.count());
    }
    EXPECT_GT(distinct.size(), 5u);  // drawn, not fixed
    backoff.Reset();
  }
}

// The module under the session's feet: stopped and started again on the same address.
class Reconnecting : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = brivex::test::StartSimulatorOnFreeLoopback();
    ASSERT_NE(module_, nullptr);
    address_ = module_->Address();
    options_.address_text = address_;
    std::string error;
    ASSERT_TRUE(Dotted(address_, &options_.address));
    options_.open_timeout_ms = 3000;
  }

  static bool Dotted(const std::string& text, std::array<int32_t, 4>* out) {
    return std::sscanf(text.c_str(), "%d.%d.%d.%d", &(*out)[0], &(*out)[1], &(*out)[2],
                       &(*out)[3]) == 4;
  }

  void Restart() {
    module_.reset();
    brivex::sim::Options again;
    again.address = address_;
    module_ = std::make_unique<brivex::sim::SimulatedModule>(again);
    std::string error;
    ASSERT_TRUE(module_->Start(&error)) << error;
  }

  static void PollInputs(ReconnectingSession& session, int period_ms) {
    session.SetPolling([](ComID id) { return _Brivex_Read_INPUTS(true, id); }, period_ms);
  }

  // Takes items until `done` says so or `limit` passes; returns the transitions seen.
  static std::vector<Transition> Take(ReconnectingSession& session, milliseconds limit,
                                      const std::function<bool(Wait, const Transition&)>& done,
                                      int* replies = nullptr) {
    std::vector<Transition> seen;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      Reply reply;
      Transition transition;
      Wait wait = session.Next(100, nullptr, &reply, &transition);
      if (wait == Wait::Transition) seen.push_back(transition);
      if (wait == Wait::Reply && replies) ++*replies;
      if (done(wait, transition) || wait == Wait::Ended) break;
    }
    return seen;
  }

  std::unique_ptr<brivex::sim::SimulatedModule> module_;
  std::string address_;
  Options options_;
};

TEST_F(Reconnecting, AModuleThatRestartsIsPolledAgainWithTheGapReportedAndNoReplyLost) {
  ReconnectingSession session(options_);
  PollInputs(session, 50);
  std::string error;
  ASSERT_TRUE(session.Open(&error)) << error;
  int before = 0;
  Take(
      session, seconds(5), [&](Wait, const Transition&) { return before >= 5; }, &before);
  ASSERT_GE(before, 5);

  const auto stopped = Clock::now();
  module_.reset();
  std::vector<Transition> lost = Take(session, seconds(5), [](Wait w, const Transition& t) {
    return w == Wait::Transition && t.kind == Transition::Kind::Lost;
  });
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.back().kind, Transition::Kind::Lost);
  EXPECT_FALSE(lost.back().reason.empty());

  std::this_thread::sleep_for(milliseconds(1500) - (Clock::now() - stopped));
  Restart();
  const auto restarted = Clock::now();
  std::vector<Transition> back = Take(session, seconds(15), [](Wait w, const Transition& t) {
    return w == Wait::Transition && t.kind == Transition::Kind::Back;
  });
  ASSERT_FALSE(back.empty());
  ASSERT_EQ(back.back().kind, Transition::Kind::Back);
  EXPECT_GE(back.back().tries, 1);
  EXPECT_GE(back.back().gap_seconds, 1.4);
  // Back within the delay in force (at most 2 s after 1.5 s down) plus the opening test's
  // 2 s wait of a try that asked while the module was still down, plus 1 s.
  EXPECT_LT(back.back().at - restarted, seconds(5));

  int after = 0;
  Take(
      session, seconds(5), [&](Wait, const Transition&) { return after >= 10; }, &after);
  // The module stops answering; what it sent before has arrived within 500 ms.
  brivex::sim::Faults mute;
  mute.no_reply = true;
  module_->SetFaults(mute);
  std::this_thread::sleep_for(milliseconds(500));
  const int answered = module_->GetCounters().main_answers_sent;
  session.Close();
  // Replies still queued when the session closed come out before the end.
  Take(
      session, seconds(1), [](Wait, const Transition&) { return false; }, &after);
  // Every answer of the new module reached the host, the first one included.
  EXPECT_GE(after, 10);
  EXPECT_EQ(answered, after);
  const ReconnectingSession::Gaps gaps = session.GapStatistics();
  EXPECT_EQ(gaps.count, 1);
  EXPECT_NEAR(gaps.longest_seconds, back.back().gap_seconds, 1e-9);
}

TEST_F(Reconnecting, AWritePendingAtTheLossIsReportedFailedAndNeverSentAgain) {
  ReconnectingSession session(options_);
  std::string error;
  ASSERT_TRUE(session.Open(&error)) << error;
  brivex::sim::Faults mute;
  mute.no_reply = true;
  module_->SetFaults(mute);
  const uint8_t outputs[16] = {1};
  auto write = std::async(std::launch::async, [&] {
    RegisterImage answer{};
    std::string why;
    bool ok = session.Exchange([&](ComID id) { return _Brivex_Write_OUTPUTS(outputs, id); },
                               nullptr, 20000, &answer, &why);
    return std::make_pair(ok, why);
  });
  ASSERT_TRUE(
      module_->WaitFor([](const auto& c) { return c.Frames(kWriteRequest) == 1; }, seconds(5)));
  const auto stopped = Clock::now();
  Restart();
  ASSERT_EQ(write.wait_for(seconds(10)), std::future_status::ready);
  auto [ok, why] = write.get();
  EXPECT_FALSE(ok);
  EXPECT_NE(why.find("lost while the request was pending; it was not sent again"),
            std::string::npos)
      << why;
  EXPECT_LT(Clock::now() - stopped, seconds(10));  // not left to the 20 s time-out

  // Back on the new module, which never sees the write; a new request goes through.
  RegisterImage answer{};
  ASSERT_TRUE(session.Exchange([](ComID id) { return _Brivex_Read_OUTPUTS(id); }, nullptr, 15000,
                               &answer, &error))
      << error;
  EXPECT_TRUE(answer.OUTPUTSReceived);
  EXPECT_EQ(answer.OUTPUTS[0], 0);
  EXPECT_EQ(module_->GetCounters().Frames(kWriteRequest), 0);
}

// A module slow to answer (each answer 1 s late, within the request's wait) is a gap on
// the same link; one that stops answering altogether, its link kept up, is lost by the
// library and reopened; a lost link ends a session that does not reconnect.
TEST_F(Reconnecting, SilenceIsAGapOnTheSameLinkAndTheLossEndsASessionThatDoesNotReconnect) {
  options_.silence_ms = 300;
  {
    ReconnectingSession session(options_);
    PollInputs(session, 50);
    std::string error;
    ASSERT_TRUE(session.Open(&error)) << error;
    brivex::sim::Faults slow;
    slow.reply_delay_ms = 1000;
    module_->SetFaults(slow);
    std::vector<Transition> lost = Take(session, seconds(5), [](Wait w, const Transition& t) {
      return w == Wait::Transition && t.kind == Transition::Kind::Lost;
    });
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.back().reason, "no reply for 300 ms");
    module_->SetFaults({});
    std::vector<Transition> back = Take(session, seconds(10), [](Wait w, const Transition& t) {
      return w == Wait::Transition && t.kind == Transition::Kind::Back;
    });
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back().kind, Transition::Kind::Back);
    EXPECT_EQ(back.back().tries, 0);  // the same link: nothing was reopened
    EXPECT_EQ(module_->GetCounters().main_clients_accepted, 1);

    brivex::sim::Faults mute;
    mute.no_reply = true;
    module_->SetFaults(mute);
    lost = Take(session, seconds(5), [](Wait w, const Transition& t) {
      return w == Wait::Transition && t.kind == Transition::Kind::Lost;
    });
    ASSERT_FALSE(lost.empty());
    module_->SetFaults({});
    // The library ends the link once the owed answer has not come on a quiet line
    // (3 s of wait and 2.5 s of quiet); the session then opens a new one.
    back = Take(session, seconds(20), [](Wait w, const Transition& t) {
      return w == Wait::Transition && t.kind == Transition::Kind::Back;
    });
    ASSERT_FALSE(back.empty());
    EXPECT_GE(back.back().tries, 1);
    // Back once connected: the module's loop may accept the new connection a moment later.
    EXPECT_TRUE(module_->WaitFor(
        [](const brivex::sim::Counters& c) { return c.main_clients_accepted == 2; }, seconds(5)));
    EXPECT_EQ(module_->GetCounters().main_clients_accepted, 2);
  }

  options_.reconnect = false;
  options_.silence_ms = 0;
  ReconnectingSession plain(options_);
  PollInputs(plain, 50);
  std::string error;
  ASSERT_TRUE(plain.Open(&error)) << error;
  module_.reset();
  std::vector<Transition> seen =
      Take(plain, seconds(5), [](Wait w, const Transition&) { return w == Wait::Ended; });
  Reply reply;
  Transition transition;
  EXPECT_EQ(plain.Next(100, nullptr, &reply, &transition), Wait::Ended);
  for (const Transition& t : seen) EXPECT_NE(t.kind, Transition::Kind::Back);
}

}  // namespace
