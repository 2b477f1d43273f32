// poll and rs232: commands that keep a connection open and stream what arrives.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "commands.h"
#include "marks.h"
#include "session.h"
#include "stats.h"

namespace brivex_cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
}

// Ctrl-C ends polling or the serial session cleanly instead of killing the process.
void CatchInterrupt() {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
  return g_interrupted != 0;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int RunPoll(const Arguments& args) {
  Session session(args.address_text, args.address);
  std::string error;
  if (!session.OpenMainPort(args.timeout_ms, &error)) return Fail(error);
  ComID id = session.id();
  bool started = _Brivex_RepetitiveAskSetTime(args.period_ms, id);
  for (RegisterRef ref : args.registers) started = started && MarkRepetitive(ref, id);
  if (!started || !_Brivex_RepetitiveAskStart(id)) return Fail(LibraryLastError());
  CatchInterrupt();

  std::vector<double> intervals;
  Clock::time_point first{}, previous{};
  long replies = 0;
  Session::Wait outcome = Session::Wait::Got;
  while (args.count == 0 || replies < args.count) {
    Reply reply;
    outcome = session.NextReply(args.timeout_ms, Interrupted, &reply);
    if (outcome != Session::Wait::Got) break;
    ++replies;
    if (replies == 1) first = reply.at;
    if (replies > 1) intervals.push_back(Milliseconds(reply.at - previous));
    double interval = replies > 1 ? intervals.back() : 0.0;
    previous = reply.at;
    if (args.json) {
      Json values = Json::MakeObject();
      for (RegisterRef ref : args.registers)
        values.Set(RegisterName(ref),
                   Received(reply.image, ref) ? ValueJson(reply.image, ref) : Json());
      Json line = Json::MakeObject()
                      .Set("reply", static_cast<int64_t>(replies))
                      .Set("time_ms", Milliseconds(reply.at - first))
                      .Set("interval_ms", replies > 1 ? Json(interval) : Json())
                      .Set("values", std::move(values));
      std::printf("%s\n", line.Dump().c_str());
    } else {
      // Reply number, interval since the previous reply, then the values.
      std::string line;
      for (RegisterRef ref : args.registers)
        line += "  " + RegisterName(ref) + "=" +
                (Received(reply.image, ref) ? ValueText(reply.image, ref) : "?");
      std::string since = replies > 1 ? "+" + Fixed(interval) + " ms" : "first";
      std::printf("%5ld %12s%s\n", replies, since.c_str(), line.c_str());
    }
    std::fflush(stdout);
  }
  _Brivex_RepetitiveAskStop(id);
  session.Close();

  IntervalStats stats = ComputeIntervalStats(intervals);
  if (args.json) {
    std::printf("%s\n", Json::MakeObject()
                            .Set("replies", static_cast<int64_t>(replies))
                            .Set("intervals", Json::MakeObject()
                                                  .Set("count", static_cast<uint64_t>(stats.count))
                                                  .Set("min_ms", stats.min_ms)
                                                  .Set("median_ms", stats.median_ms)
                                                  .Set("mean_ms", stats.mean_ms)
                                                  .Set("p99_ms", stats.p99_ms)
                                                  .Set("max_ms", stats.max_ms))
                            .Dump()
                            .c_str());
  } else {
    std::printf("%ld replies; interval between replies: count %zu", replies, stats.count);
    if (stats.count)
      std::printf("  min %s  median %s  mean %s  p99 %s  max %s ms", Fixed(stats.min_ms).c_str(),
                  Fixed(stats.median_ms).c_str(), Fixed(stats.mean_ms).c_str(),
                  Fixed(stats.p99_ms).c_str(), Fixed(stats.max_ms).c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
  if (outcome == Session::Wait::Timeout) return Fail(session.TimeoutMessage(args.timeout_ms));
  if (outcome == Session::Wait::Lost) return Fail("connection to " + args.address_text + " lost");
  return kExitOk;
}

int RunRs232(const Arguments& args) {
  Session session(args.address_text, args.address);
  std::string error;
  if (!session.OpenSerial(kDefaultTimeoutMs, &error)) return Fail(error);
  CatchInterrupt();
  std::vector<uint8_t> received;  // --json: everything, printed at the end
  size_t sent = 0;
  bool input_open = true;
  auto quiet_since = Clock::now();
  // After standard input ends, listen until `timeout_ms` pass without data, and never
  // longer than ten times that in all, so that a talkative line cannot keep us forever.
  Clock::time_point hard_stop = Clock::time_point::max();
  const auto quiet = std::chrono::milliseconds(args.timeout_ms);
  while (!Interrupted()) {
    if (input_open) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 20) > 0) {
        uint8_t buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n > 0) {
          if (!_Brivex_SendData_RS232(buffer, static_cast<int32_t>(n), session.id()))
            return Fail(LibraryLastError());
          sent += static_cast<size_t>(n);
        } else {
          input_open = false;
          quiet_since = Clock::now();
          hard_stop = quiet_since + 10 * quiet;
        }
      }
    }
    std::vector<uint8_t> bytes;
    Session::Wait got = session.TakeSerial(input_open ? 0 : 20, &bytes);
    if (got == Session::Wait::Lost)
      return Fail("connection to " + args.address_text + ":8000 lost");
    if (!bytes.empty()) {
      quiet_since = Clock::now();
      if (args.json)
        received.insert(received.end(), bytes.begin(), bytes.end());
      else if (!WriteAll(STDOUT_FILENO, bytes.data(), bytes.size()))
        return Fail("cannot write to standard output");
    }
    auto now = Clock::now();
    if (!input_open && (now - quiet_since >= quiet || now >= hard_stop)) break;
  }
  session.Close();
  if (args.json) {
    std::string text(received.begin(), received.end());
    std::printf("%s\n", Json::MakeObject()
                            .Set("sent_bytes", static_cast<uint64_t>(sent))
                            .Set("received_bytes", static_cast<uint64_t>(received.size()))
                            .Set("received", text)
                            .Set("received_hex", HexBytes(received.data(), received.size()))
                            .Dump()
                            .c_str());
  }
  return kExitOk;
}

}  // namespace brivex_cli
