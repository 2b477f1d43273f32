// The exchange record alone: it ends once, and the token goes back only when no send of
// the exchange is still reading its slot.
#include "Commanagement/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using platform::WaitResult;

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() { EXPECT_EQ(token_.Wait(0), WaitResult::Signaled); }
  bool TokenBack() { return token_.Wait(0) == WaitResult::Signaled; }

  CSendToken token_;
  CExchange x_{token_};
};

// The first slot's send (a host thread) may not have returned when its answer is in and
// the loop sends the next slot: the token waits for both sends.
TEST_F(ExchangeTest, OverlappingSendsOfTwoSlotsKeepTheTokenUntilBothReturn) {
  const int32_t frames[] = {1, 1};
  const uint64_t id = x_.Begin(ExchangeSender::OnDemand, 2, frames);
  ASSERT_TRUE(x_.BeginSlot(id));
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::SlotAnswered);
  ASSERT_TRUE(x_.BeginSlot(id));
  x_.EndSlot(id, true);  // the first send returns
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Last);
  EXPECT_FALSE(TokenBack());  // the second send still reads its slot
  x_.EndSlot(id, true);
  EXPECT_TRUE(TokenBack());
}

// The answer may come before the send call returns: the exchange ends then, but the slot
// is still being sent, so the token waits for the send.
TEST_F(ExchangeTest, AnAnswerDuringTheSendGivesTheTokenBackAfterIt) {
  const int32_t frames[] = {1};
  const uint64_t id = x_.Begin(ExchangeSender::OnDemand, 1, frames);
  ASSERT_TRUE(x_.BeginSlot(id));
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Last);
  EXPECT_FALSE(TokenBack());
  x_.EndSlot(id, true);
  EXPECT_TRUE(TokenBack());
  EXPECT_EQ(x_.Look(id).end, ExchangeEnd::Answer);
  EXPECT_EQ(x_.Abandoned(), 0u);
}

// Whoever comes second finds the exchange over: a late send failure, a time-out or a
// close changes nothing, and an id of an earlier exchange reaches nothing.
TEST_F(ExchangeTest, AnExchangeEndsOnceAndOldIdsReachNothing) {
  const int32_t frames[] = {2, 1};
  const uint64_t first = x_.Begin(ExchangeSender::Repetitive, 2, frames);
  ASSERT_TRUE(x_.BeginSlot(first));
  x_.EndSlot(first, true);
  EXPECT_FALSE(x_.BeginSlot(first));  // slot 1 waits for the answer to slot 0
  EXPECT_FALSE(x_.Expire(first));     // the deadline has not passed
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Part);
  const CExchange::Frame done = x_.OnFrame(true);
  EXPECT_EQ(done.role, CExchange::FrameRole::SlotAnswered);
  EXPECT_EQ(done.sender, ExchangeSender::Repetitive);
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Unsolicited);  // slot 1 not sent
  EXPECT_FALSE(TokenBack());
  ExchangeSender sender = ExchangeSender::OnDemand;
  EXPECT_TRUE(x_.Close(&sender));
  EXPECT_EQ(sender, ExchangeSender::Repetitive);
  EXPECT_TRUE(TokenBack());
  EXPECT_EQ(x_.Abandoned(), 1u);
  EXPECT_FALSE(x_.Close(nullptr));
  EXPECT_FALSE(TokenBack());

  ASSERT_EQ(token_.Wait(0), WaitResult::Timeout);
  const uint64_t second = x_.Begin(ExchangeSender::OnDemand, 1, frames + 1);
  EXPECT_NE(second, first);
  EXPECT_FALSE(x_.BeginSlot(first));
  x_.EndSlot(first, false);  // a failure reported late for the first: ignored
  ASSERT_TRUE(x_.BeginSlot(second));
  x_.EndSlot(second, false);
  EXPECT_EQ(x_.Look(second).end, ExchangeEnd::SendFailed);
  EXPECT_EQ(x_.Look(first).end, ExchangeEnd::Superseded);
  EXPECT_TRUE(TokenBack());
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Unsolicited);
}

// Frames owed by an exchange given up are waited for; once the line has been quiet for
// kQuietMs with nothing of ours unacknowledged, the connection is lost, never back in
// step: the owed frames could still come and pass for a later answer. While bytes of ours
// wait for the peer's acknowledgement, or bytes come, the line does not count as quiet.
TEST_F(ExchangeTest, OwedFramesThatNeverComeOnAQuietLineLoseTheConnection) {
  using std::chrono::milliseconds;
  using Sync = CExchange::Sync;
  const int32_t frames[] = {3};
  const uint64_t id = x_.Begin(ExchangeSender::Repetitive, 1, frames);
  ASSERT_TRUE(x_.BeginSlot(id));
  x_.EndSlot(id, true);
  EXPECT_EQ(x_.OnFrame(false).role, CExchange::FrameRole::Last);  // damaged: two still due
  EXPECT_EQ(x_.OwedFrames(), 2);
  int recheck_ms = 0;
  EXPECT_EQ(x_.Resynchronise(0, &recheck_ms), Sync::Waiting);
  EXPECT_GT(recheck_ms, CExchange::kQuietMs - 500);
  EXPECT_EQ(x_.Resynchronise(12, &recheck_ms), Sync::Waiting);
  EXPECT_LE(recheck_ms, 100);  // acknowledgements come without notice: look again soon

  std::this_thread::sleep_for(milliseconds(CExchange::kQuietMs + 100));
  EXPECT_EQ(x_.Resynchronise(12, nullptr), Sync::Waiting);  // still unacknowledged: not quiet
  EXPECT_EQ(x_.Resynchronise(0, nullptr), Sync::Waiting);
  x_.OnBytes();  // bytes keep it from being quiet too
  std::this_thread::sleep_for(milliseconds(CExchange::kQuietMs / 2));
  EXPECT_EQ(x_.Resynchronise(0, nullptr), Sync::Waiting);
  std::this_thread::sleep_for(milliseconds(CExchange::kQuietMs / 2 + 100));
  EXPECT_EQ(x_.Resynchronise(0, nullptr), Sync::Lost);
  EXPECT_EQ(x_.Resynchronise(-1, nullptr), Sync::Lost) << "lost stays lost";
  EXPECT_EQ(x_.OwedFrames(), 2) << "never given up";
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Late);

  // The owed frames coming, however late, bring it back in step.
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Late);
  EXPECT_EQ(x_.Resynchronise(0, nullptr), Sync::InStep);
  EXPECT_EQ(x_.OnFrame(true).role, CExchange::FrameRole::Unsolicited);
}

}  // namespace
