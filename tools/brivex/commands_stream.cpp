// poll and rs232: commands that keep a connection open and stream what arrives.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "commands.h"
#include "library_errors.h"
#include "marks.h"
#include "reconnecting_session.h"
#include "reply_output.h"
#include "session.h"
#include "stats.h"

namespace brivex_cli {
namespace {

// The handler writes this while the loops read it, so it has the one integer type that standard
// C++ lets a signal handler set, and volatile makes each check read it afresh.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
}

// Ctrl-C ends polling or the serial session cleanly instead of killing the process.
void CatchInterrupt() {
  // Cleared before the handlers go in, so that a signal arriving right after them is not wiped
  // out.
  g_interrupted = 0;
  // Value-initialised, so sa_flags is 0 and SA_RESTART is off: a blocking read or write
  // interrupted by the signal returns early, and the loops get to look at the flag.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
  return g_interrupted != 0;
}

// Keeps the fraction: 1500 microseconds give 1.5.
double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// write may take fewer bytes than asked for: if 1000 of 4096 are taken, the next round offers the
// other 3096 from where it stopped. On false, part of the data may already be out.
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

namespace {

using brivex_reconnect::ReconnectingSession;
using brivex_reconnect::Transition;

// Prints each reply and transition of a poll in the form asked (text, JSON or CSV).
class PollPrinter {
 public:
  explicit PollPrinter(const Arguments& args) : args_(args) {}

  // The columns must stay in the order in which Reply builds its CSV row: the optional time, the
  // three fixed fields, then the registers as asked for.
  void Header() {
    if (!args_.csv) return;
    std::vector<std::string> fields;
    if (args_.timestamps) fields.push_back("time");
    fields.insert(fields.end(), {"reply", "elapsed_ms", "interval_ms"});
    for (RegisterRef ref : args_.registers) fields.push_back(RegisterName(ref));
    Out(CsvRow(fields));
  }

  // `interval` < 0: none (the first reply, or the first after a gap).
  void Reply(long number, const brivex_reconnect::Reply& reply, double elapsed, double interval) {
    const std::string time = args_.timestamps ? IsoTime(reply.wall, args_.utc) : "";
    if (args_.json) {
      // A register that this reply did not bring is still listed, as null, so that the lines of
      // one poll share the same keys.
      Json values = Json::MakeObject();
      for (RegisterRef ref : args_.registers)
        values.Set(RegisterName(ref),
                   Received(reply.image, ref) ? ValueJson(reply.image, ref) : Json());
      Json line = Json::MakeObject();
      if (args_.timestamps) line.Set("time", time);
      line.Set("reply", static_cast<int64_t>(number))
          .Set("time_ms", elapsed)
          .Set("interval_ms", interval >= 0 ? Json(interval) : Json())
          .Set("values", std::move(values));
      Out(line.Dump() + "\n");
    } else if (args_.csv) {
      // A missing interval or value becomes an empty cell rather than being left out, which keeps
      // the later cells under their headings.
      std::vector<std::string> fields;
      if (args_.timestamps) fields.push_back(time);
      fields.insert(fields.end(),
                    {std::to_string(number), Fixed(elapsed), interval >= 0 ? Fixed(interval) : ""});
      for (RegisterRef ref : args_.registers)
        fields.push_back(Received(reply.image, ref) ? ValueText(reply.image, ref) : "");
      Out(CsvRow(fields));
    } else {
      // Reply number, interval since the previous reply, then the values.
      std::string line;
      for (RegisterRef ref : args_.registers)
        line += "  " + RegisterName(ref) + "=" +
                (Received(reply.image, ref) ? ValueText(reply.image, ref) : "?");
      // The number is tested first because the first reply has a negative interval too. Reply 4
      // with interval -1 gives "after gap"; with 20.04 it gives "+20.0 ms".
      std::string since = number == 1    ? "first"
                          : interval < 0 ? "after gap"
                                         : "+" + Fixed(interval) + " ms";
      char head[64];
      // Number and interval are right-aligned to 5 and 12 characters, so the values line up from
      // reply to reply as long as both fit.
      std::snprintf(head, sizeof(head), "%5ld %12s", number, since.c_str());
      Out((args_.timestamps ? time + " " : std::string()) + head + line + "\n");
    }
  }

  // Lost and back: in the stream for text and JSON; on standard error beside CSV, whose
  // standard output holds rows only.
  void Event(const Transition& t) {
    if (t.kind == Transition::Kind::Connected) return;
    const bool lost = t.kind == Transition::Kind::Lost;
    const std::string time = args_.timestamps ? IsoTime(t.wall, args_.utc) : "";
    if (args_.json) {
      Json line = Json::MakeObject();
      if (args_.timestamps) line.Set("time", time);
      line.Set("event", lost ? "lost" : "back");
      if (lost) {
        line.Set("reason", t.reason);
      } else {
        line.Set("gap_s", t.gap_seconds).Set("tries", t.tries);
      }
      Out(line.Dump() + "\n");
      return;
    }
    // With a gap of 2.5 s and 3 tries, the second form ends in "after 2.5 s and 3 tries".
    std::string text = lost ? "lost: " + args_.address_text + ": " + t.reason
                            : "back: " + args_.address_text + " after " + Fixed(t.gap_seconds) +
                                  " s and " + std::to_string(t.tries) +
                                  (t.tries == 1 ? " try" : " tries");
    if (args_.csv) {
      std::fprintf(stderr, "brivex: %s%s\n", args_.timestamps ? (time + " ").c_str() : "",
                   text.c_str());
      return;
    }
    Out((args_.timestamps ? time + " " : std::string()) + text + "\n");
  }

 private:
  static void Out(const std::string& text) {
    // Flushed at every call, since stdout is block-buffered when it goes to a pipe or file and a
    // reader would otherwise get the replies late and in bursts.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
  // Held by reference, so the arguments must outlive the printer.
  const Arguments& args_;
};

}  // namespace

int RunPoll(const Arguments& args) {
  brivex_reconnect::Options options;
  options.address = args.address;
  options.address_text = args.address_text;
  options.open_timeout_ms = args.timeout_ms;
  options.reconnect = args.reconnect;
  options.silence_ms = args.reconnect ? args.timeout_ms : 0;
  options.describe_failure = [&args] { return OpenFailure(args.address_text); };
  ReconnectingSession session(options);
  const std::vector<RegisterRef> registers = args.registers;
  session.SetPolling(
      [registers](ComID id) {
        for (RegisterRef ref : registers)
          if (!MarkRepetitive(ref, id)) return false;
        return true;
      },
      args.period_ms);
  std::string error;
  if (!session.Open(&error)) return Fail(error);
  CatchInterrupt();

  PollPrinter printer(args);
  printer.Header();
  std::vector<double> intervals;
  Clock::time_point first{}, previous{};
  bool after_gap = false;
  long replies = 0;
  ReconnectingSession::Wait outcome = ReconnectingSession::Wait::Reply;
  std::string error_before = LibraryLastError();
  while (args.count == 0 || replies < args.count) {
    brivex_reconnect::Reply reply;
    Transition transition;
    outcome = session.Next(args.timeout_ms, Interrupted, &reply, &transition);
    if (outcome == ReconnectingSession::Wait::Transition) {
      if (transition.kind == Transition::Kind::Lost) after_gap = true;
      printer.Event(transition);
      continue;
    }
    // With --reconnect a quiet spell is reported as a gap by the session; keep waiting.
    if (outcome == ReconnectingSession::Wait::Timeout && args.reconnect) continue;
    if (outcome != ReconnectingSession::Wait::Reply) break;
    ++replies;
    double interval = -1;
    if (replies == 1) {
      first = reply.at;
    } else if (!after_gap) {
      interval = Milliseconds(reply.at - previous);
      intervals.push_back(interval);
    }
    after_gap = false;
    previous = reply.at;
    printer.Reply(replies, reply, Milliseconds(reply.at - first), interval);
  }
  const ReconnectingSession::Gaps gaps = session.GapStatistics();
  session.Close();

  IntervalStats stats = ComputeIntervalStats(intervals);
  if (args.json) {
    Json summary = Json::MakeObject();
    summary.Set("replies", static_cast<int64_t>(replies))
        .Set("intervals", Json::MakeObject()
                              .Set("count", static_cast<uint64_t>(stats.count))
                              .Set("min_ms", stats.min_ms)
                              .Set("median_ms", stats.median_ms)
                              .Set("mean_ms", stats.mean_ms)
                              .Set("p99_ms", stats.p99_ms)
                              .Set("max_ms", stats.max_ms));
    if (args.reconnect)
      summary.Set("gaps", Json::MakeObject()
                              .Set("count", gaps.count)
                              .Set("total_s", gaps.total_seconds)
                              .Set("longest_s", gaps.longest_seconds));
    std::printf("%s\n", summary.Dump().c_str());
  } else {
    // Beside CSV rows the statistics go to standard error, so that the file stays a table.
    FILE* out = args.csv ? stderr : stdout;
    std::fprintf(out, "%ld replies; interval between replies: count %zu", replies, stats.count);
    if (stats.count)
      std::fprintf(out, "  min %s  median %s  mean %s  p99 %s  max %s ms",
                   Fixed(stats.min_ms).c_str(), Fixed(stats.median_ms).c_str(),
                   Fixed(stats.mean_ms).c_str(), Fixed(stats.p99_ms).c_str(),
                   Fixed(stats.max_ms).c_str());
    std::fprintf(out, "\n");
    if (args.reconnect)
      std::fprintf(out, "%d gap%s without replies: %s s in all, longest %s s\n", gaps.count,
                   gaps.count == 1 ? "" : "s", Fixed(gaps.total_seconds).c_str(),
                   Fixed(gaps.longest_seconds).c_str());
  }
  std::fflush(stdout);
  if (outcome == ReconnectingSession::Wait::Timeout) {
    std::string message =
        "no reply from " + args.address_text + " within " + std::to_string(args.timeout_ms) + " ms";
    std::string last = LibraryLastError();
    if (last != error_before) message += "\n  library: " + last;
    return Fail(message);
  }
  if (outcome == ReconnectingSession::Wait::Ended)
    return Fail("connection to " + args.address_text + " lost");
  return kExitOk;
}

// One thread serves both directions: each round passes on at most one block of standard input and
// then takes what the serial line has delivered.
int RunRs232(const Arguments& args) {
  Session session(args.address_text, args.address);
  std::string error;
  // Opening uses the default timeout because `timeout_ms` has another meaning in this command: the
  // quiet time that ends listening.
  if (!session.OpenSerial(kDefaultTimeoutMs, &error)) return Fail(error);
  CatchInterrupt();
  std::vector<uint8_t> received;  // --json: everything, printed at the end
  size_t sent = 0;
  bool input_open = true;
  // Time of the latest received data or of the end of input, whichever came last.
  auto quiet_since = Clock::now();
  // After standard input ends, listen until `timeout_ms` pass without data, and never
  // longer than ten times that in all, so that a talkative line cannot keep us forever.
  Clock::time_point hard_stop = Clock::time_point::max();
  const auto quiet = std::chrono::milliseconds(args.timeout_ms);
  while (!Interrupted()) {
    if (input_open) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      // Waits at most 20 ms, so that serial data and Ctrl-C are still noticed while nobody types.
      // A closed pipe also counts as ready, and the read then reports the end.
      if (::poll(&in, 1, 20) > 0) {
        uint8_t buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n > 0) {
          if (!_Brivex_SendData_RS232(buffer, static_cast<int32_t>(n), session.id()))
            return Fail(LibraryLastError());
          sent += static_cast<size_t>(n);
        } else {
          // End of file and a read error both land here. With a timeout of 500 ms, listening now
          // ends after 500 ms without data, or at the latest 5 s from this point.
          input_open = false;
          quiet_since = Clock::now();
          hard_stop = quiet_since + 10 * quiet;
        }
      }
    }
    std::vector<uint8_t> bytes;
    // While input is open the poll above does the waiting, so 0 is passed here; afterwards the 20
    // takes its place.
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
    // Neither limit applies while input is open, so an idle interactive session stays up.
    if (!input_open && (now - quiet_since >= quiet || now >= hard_stop)) break;
  }
  session.Close();
  if (args.json) {
    // Built from the byte range rather than a C string, so zero bytes do not cut it short; the hex
    // field shows the same bytes.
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
