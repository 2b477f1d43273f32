// Each fault knob of the simulated module does what it says.
#include <thread>

#include "sim_test_util.h"

namespace brivex::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sets the faults only once the connection is up, so opening the session runs without them. A
// failed open is returned as it is, so check ok() before using client or module.
MainPortSession OpenWith(const sim::Faults& faults) {
  auto s = MainPortSession::Open();
  if (s.ok()) s.module->SetFaults(faults);
  return s;
}

const Bytes kReadType = Frame(wire::kReadRequest, {wire::TYPE});
// The last two bytes are the ones' complement of the sum of the 16-bit words before them, the odd
// payload padded with a zero: 0x0023 + 0x0005 + 0x0800 = 0x0828, which gives 0xF7D7.
const Bytes kTypeAnswer = {0x00, 0x23, 0x00, 0x00, 0x00, 0x05, 0x00,
                           0x00, 0x08, 0x00, 0x00, 0xF7, 0xD7};

TEST(SimFaults, ReplyDelay) {
  sim::Faults f;
  f.reply_delay_ms = 400;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  // Taken before the send, so the measured time covers the whole delay. Only the lower bound is
  // checked, and a slow machine cannot fail it.
  const auto start = Clock::now();
  ASSERT_TRUE(s.client->Send(kReadType));
  const auto answer = s.client->ReadFrame(5000ms);
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_EQ(answer, kTypeAnswer);
}

TEST(SimFaults, NoReplyReadsButNeverAnswers) {
  sim::Faults f;
  f.no_reply = true;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->Send(kReadType));
  // Waits until the request is counted as read; otherwise the silence checked next could just mean
  // that it had not arrived yet.
  ASSERT_TRUE(s.module->WaitFor(
      [](const sim::Counters& c) { return c.Frames(wire::kReadRequest) == 1; }, 3000ms));
  EXPECT_FALSE(s.client->ReadOnce(300ms).has_value());
  // Switched off again, the module answers the next request.
  s.module->SetFaults({});
  EXPECT_EQ(s.Exchange(kReadType), kTypeAnswer);
}

TEST(SimFaults, CorruptChecksumOnEveryAnswerKind) {
  sim::Faults f;
  f.corrupt_checksum = true;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  // All four kinds go through one session, so the module must also keep serving after each spoiled
  // answer.
  for (const Bytes& request :
       {kReadType, Frame(wire::kWriteRequest, {wire::TCPTIMEOUT, 5}),
        Frame(wire::kI2CRequest, {0x20, 0x01, 0x00, 0x04}, 7), Frame(wire::kI2CScanRequest, {})}) {
    const Bytes answer = s.Exchange(request);
    // Six header bytes and two checksum bytes are the least a frame can have. This also guards the
    // read of the first two bytes in the message below.
    ASSERT_GE(answer.size(), 8u);
    EXPECT_FALSE(ChecksumGood(answer)) << std::hex << wire::Get16(answer.data());
  }
}

TEST(SimFaults, SplitChunkSendsPiecesApart) {
  sim::Faults f;
  f.split_chunk = 4;
  // The gap keeps TCP from handing two pieces to one read, which would break the limit of 4 bytes
  // per chunk.
  f.split_gap_ms = 150;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->Send(kReadType));
  Bytes got;
  int reads = 0;
  for (; reads < 10 && got.size() < kTypeAnswer.size(); ++reads) {
    const auto chunk = s.client->ReadOnce(3000ms);
    ASSERT_TRUE(chunk.has_value());
    ASSERT_FALSE(chunk->empty());
    EXPECT_LE(chunk->size(), 4u);
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(got, kTypeAnswer);
  // 13 bytes in pieces of 4 arrive as 4 + 4 + 4 + 1, hence four reads.
  EXPECT_EQ(reads, 4);
}

TEST(SimFaults, MergeRepliesSendsTwoAnswersTogether) {
  sim::Faults f;
  f.merge_replies = true;
  // Longer than the 200 ms and 3000 ms reads below together, so it is the second request that
  // releases the held answer, not the end of the window.
  f.merge_window_ms = 5000;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->Send(kReadType));
  EXPECT_FALSE(s.client->ReadOnce(200ms).has_value());
  const Bytes second = Frame(wire::kReadRequest, {wire::TCPTIMEOUT});
  ASSERT_TRUE(s.client->Send(second));
  // A single read has to return both frames, in the order of their requests.
  const auto chunk = s.client->ReadOnce(3000ms);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk,
            Concat(kTypeAnswer, {0x00, 0x23, 0x00, 0x00, 0x00, 0x02, 0x14, 0x3C, 0xEB, 0x9E}));

  // Alone, a held answer leaves when its window ends.
  f.merge_window_ms = 300;
  // merge_replies is still set in f; only the window gets shorter.
  s.module->SetFaults(f);
  const auto start = Clock::now();
  EXPECT_EQ(s.Exchange(kReadType), kTypeAnswer);
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(SimFaults, UnknownRegisterFollowsTheFirstItem) {
  sim::Faults f;
  f.unknown_register = true;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  // Two registers are asked for, so that an item put after the first can be told from one added at
  // the end.
  const Bytes answer = s.Exchange(Frame(wire::kReadRequest, {wire::TYPE, wire::TCPTIMEOUT}));
  EXPECT_TRUE(ChecksumGood(answer));
  // The extra item is 9 with four zero bytes, between the two real ones. The checksum covers it,
  // so only the content is odd, not the framing.
  EXPECT_EQ(Payload(answer), (Bytes{wire::TYPE, 0, 8, 0, 0, 9, 0, 0, 0, 0, wire::TCPTIMEOUT, 60}));
}

TEST(SimFaults, OversizedFrameExceeds712PayloadBytes) {
  sim::Faults f;
  f.oversized_frame = true;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  const Bytes answer = s.Exchange(kReadType);
  EXPECT_GT(Payload(answer).size(), 712u);
  EXPECT_TRUE(ChecksumGood(answer));
  // The TYPE item takes 5 bytes and each filler item 2. A payload of 715 bytes, for example, would
  // hold 1 + 710 / 2 = 356 items.
  EXPECT_EQ(Items(Payload(answer)).size(), 1 + (Payload(answer).size() - 5) / 2);
}

TEST(SimFaults, CloseMidExchange) {
  sim::Faults f;
  f.close_mid_exchange = true;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->Send(kReadType));
  // The very first read is the end of the stream: not one byte of an answer before it.
  const auto first = s.client->ReadOnce(3000ms);
  // No value means that the time ran out with the connection open; an empty value means that the
  // peer closed it.
  ASSERT_TRUE(first.has_value()) << "still open";
  EXPECT_EQ(*first, Bytes{});
  EXPECT_EQ(s.module->GetCounters().Frames(wire::kReadRequest), 1);
}

TEST(SimFaults, ForeignTypeOnBothPorts) {
  sim::Faults f;
  f.foreign_type = true;
  auto s = OpenWith(f);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.ReadOne(wire::TYPE), (Bytes{0, 8, 0, 1}));
  const auto udp = UdpExchange(s.module->Address(), sim::kUdpPort, kReadType);
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(Payload(*udp), (Bytes{wire::TYPE, 0, 8, 0, 1}));
  // The module's own view of the register changes too, not just the bytes it sends.
  EXPECT_EQ(s.module->RegisterBytes(wire::TYPE), (Bytes{0, 8, 0, 1}));
}

TEST(SimFaults, UdpNoReplyAndBadChecksum) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  sim::Faults f;
  f.udp_no_reply = true;
  module->SetFaults(f);
  EXPECT_FALSE(UdpExchange(module->Address(), sim::kUdpPort, kReadType, 300ms).has_value());
  // The request is counted although nothing was answered, which tells a silent module from a lost
  // request.
  EXPECT_EQ(module->GetCounters().udp_requests, 1);

  // Starts from clean faults, as udp_no_reply would otherwise still suppress the answer.
  f = {};
  f.udp_bad_checksum = true;
  module->SetFaults(f);
  const auto answer = UdpExchange(module->Address(), sim::kUdpPort, kReadType);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Payload(*answer), Payload(kTypeAnswer));
  EXPECT_FALSE(ChecksumGood(*answer));
}

TEST(SimFaults, UdpDuplicateSendsEveryAnswerTwice) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  sim::Faults f;
  f.udp_duplicate = true;
  module->SetFaults(f);
  const int answers_before = module->GetCounters().udp_answers;
  const auto answers = UdpExchangeAll(module->Address(), sim::kUdpPort, kReadType, 2, 3000ms);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], kTypeAnswer);
  EXPECT_EQ(answers[1], answers[0]);
  // Each copy counts as an answer of its own. Waiting avoids relying on the counter being raised
  // before the client sees the second copy.
  EXPECT_TRUE(module->WaitFor(
      [&](const sim::Counters& c) { return c.udp_answers == answers_before + 2; }, 2000ms));
}

// A lossy link in the module: the share asked for is dropped, and counted.
TEST(SimFaults, UdpLossDropsThatShareOfTheAnswers) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  sim::Faults f;
  f.udp_loss_percent = 100;
  module->SetFaults(f);
  EXPECT_FALSE(UdpExchange(module->Address(), sim::kUdpPort, kReadType, 300ms).has_value());
  EXPECT_EQ(module->GetCounters().udp_answers_lost, 1);

  f.udp_loss_percent = 50;
  module->SetFaults(f);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    if (UdpExchange(module->Address(), sim::kUdpPort, kReadType, 100ms).has_value()) ++answered;
  }
  // Outside 2..18 of 20 at even odds: about once in 25,000 runs.
  EXPECT_GE(answered, 2);
  EXPECT_LE(answered, 18);
  // Every request is either answered or counted as lost, plus the one lost above: with 11
  // answered, 1 + 20 - 11 = 10.
  EXPECT_EQ(module->GetCounters().udp_answers_lost, 1 + 20 - answered);
}

// Each UDP answer leaves the delay after its own request, and the module reads the
// requests that come meanwhile instead of sleeping on the first.
TEST(SimFaults, UdpReplyDelayHoldsEachAnswerButNotTheModule) {
  constexpr auto kDelay = 1000ms;
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  sim::Faults f;
  f.udp_reply_delay_ms = static_cast<int>(kDelay.count());
  module->SetFaults(f);
  const sim::Counters before = module->GetCounters();

  struct Exchange {
    Bytes request;
    Bytes expected;  // the answer's payload
    std::optional<Bytes> answer;
    Clock::duration took{};
  };
  Exchange type{kReadType, Payload(kTypeAnswer), {}, {}};
  // Asks for another register than the first exchange, so swapped answers would show in the
  // payload.
  Exchange version{Frame(wire::kReadRequest, {wire::VERSION}), {wire::VERSION, 0, 2, 0, 5}, {}, {}};
  // Each thread writes only its own Exchange, and the results are read after the joins, so no lock
  // is needed.
  auto run = [&module](Exchange* e) {
    const auto start = Clock::now();
    e->answer = UdpExchange(module->Address(), sim::kUdpPort, e->request, 5000ms);
    e->took = Clock::now() - start;
  };
  std::thread first(run, &type);
  std::thread second(run, &version);
  // Both requests read before either answer left: nothing sleeps in the receive path (a
  // one-by-one module would have sent the first answer before reading the second request).
  int answers_when_both_read = -1;
  // EXPECT, not ASSERT: returning here would destroy threads that are still joinable, which ends
  // the program.
  EXPECT_TRUE(module->WaitFor(
      [&](const sim::Counters& c) {
        if (c.udp_requests < before.udp_requests + 2) return false;
        // Recorded in the same look at the counters that finds both requests read. If that never
        // happens, the -1 stays and fails the check below.
        answers_when_both_read = c.udp_answers - before.udp_answers;
        return true;
      },
      5000ms));
  first.join();
  second.join();
  EXPECT_EQ(answers_when_both_read, 0);
  for (const Exchange* e : {&type, &version}) {
    ASSERT_TRUE(e->answer.has_value());
    EXPECT_TRUE(ChecksumGood(*e->answer));
    EXPECT_EQ(Payload(*e->answer), e->expected) << "each request gets its own answer";
    EXPECT_GE(e->took, kDelay);
  }

  // The loss still applies to delayed answers, when they are due.
  f.udp_loss_percent = 100;
  module->SetFaults(f);
  // Waits 1500 ms, past the 1000 ms delay, so silence means a dropped answer and not one still
  // held.
  EXPECT_FALSE(
      UdpExchange(module->Address(), sim::kUdpPort, kReadType, kDelay + 500ms).has_value());
  EXPECT_TRUE(module->WaitFor(
      [&](const sim::Counters& c) { return c.udp_answers_lost == before.udp_answers_lost + 1; },
      5000ms));
  // Still the two answers from before: a dropped one adds to udp_answers_lost alone.
  EXPECT_EQ(module->GetCounters().udp_answers, before.udp_answers + 2);
}

}  // namespace
}  // namespace brivex::test
