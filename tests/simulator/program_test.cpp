// The brivex-sim program: ready lines, several modules, identity options, clean stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "sim_test_util.h"

// Starts the simulator program as a child process and checks what a user of its command line sees:
// printed lines, network answers and exit status. Program owns the child and the read end of its
// output pipe. Tests that talk to modules wait in Lines for the ready lines before they send
// anything, and Signal then collects the exit status. These calls share the collected text and the
// process id, so output read once stays counted and a child already reaped is not killed again.
extern char** environ;

namespace brivex::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with its standard output (and, when asked, its errors) on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args, bool with_errors = false) {
    args.insert(args.begin(), BRIVEX_SIM_PROGRAM);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (with_errors) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until posix_spawn
    // has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, read would not report end of file after the child
    // exits, and Lines would wait out its time.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Tells that a child was started and not yet reaped, not that it still executes: a program that
  // has printed its help and exited counts as running until Signal collects it.
  bool running() const { return pid_ > 0; }

  // Output lines until `count` lines have come or the time ran out.
  std::vector<std::string> Lines(size_t count, std::chrono::milliseconds timeout) {
    // The count is a total since the program started, because text_ keeps earlier output. The
    // result holds more lines when one read brings several, and fewer when the output ends or time
    // runs out.
    const auto deadline = Clock::now() + timeout;
    while (Split().size() < count && Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Rounding up turns a rest of 0.4 ms into a 1 ms wait instead of a poll that returns at
      // once. The clamp to 0 is needed because the deadline can pass after the loop test, and poll
      // takes a negative time as no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text_.append(buffer, static_cast<size_t>(n));
    }
    return Split();
  }

  // Sends a signal and waits (bounded) for the exit status; -1 when it did not end.
  int Signal(int signal_number, std::chrono::milliseconds timeout) {
    // Signal number 0 delivers nothing, so Signal(0, ...) just waits for a program that ends by
    // itself.
    kill(pid_, signal_number);
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Keeps the destructor from signalling a number that the system may by then have given to
        // another process.
        pid_ = -1;
        // Death by a signal is told apart from a normal exit by adding 128: SIGTERM, number 15,
        // gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  std::vector<std::string> Split() const {
    std::vector<std::string> lines;
    std::istringstream in(text_);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    // getline also returns a last piece that has no newline yet, such as "ready 12" of a longer
    // address, so that piece is held back until its end has been read.
    if (!text_.empty() && text_.back() != '\n' && !lines.empty()) lines.pop_back();
    return lines;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

std::string Next(const std::string& address) {
  const auto dot = address.rfind('.');
  return address.substr(0, dot + 1) + std::to_string(std::stoi(address.substr(dot + 1)) + 1);
}

TEST(SimProgram, RunsSeveralModulesUntilTerminated) {
  // Two consecutive addresses that are free; the last part stays below 254.
  std::string first;
  for (int i = 0; i < 20 && first.empty(); ++i) {
    const std::string candidate = RandomLoopbackAddress();
    if (std::stoi(candidate.substr(candidate.rfind('.') + 1)) < 250) first = candidate;
  }
  ASSERT_FALSE(first.empty());
  Program program({"--address", first, "--count", "2", "--model", "2", "--version", "1.0.2.3",
                   "--name", "CELL-A", "--mac", "02:00:00:00:00:FF", "--foreign-type"});
  ASSERT_TRUE(program.running());
  const auto lines = program.Lines(2, 10000ms);
  ASSERT_EQ(lines, (std::vector<std::string>{"ready " + first, "ready " + Next(first)}));

  const auto scan =
      Frame(wire::kReadRequest, {wire::TYPE, wire::VERSION, wire::MODULENAME, wire::ETHERNETMAC});
  for (int k = 0; k < 2; ++k) {
    const auto answer = UdpExchange(k == 0 ? first : Next(first), sim::kUdpPort, scan);
    ASSERT_TRUE(answer.has_value());
    const auto items = Items(Payload(*answer));
    // The indexes below rely on this count, since Items stops early at data it cannot parse.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].data, (Bytes{0, 8, 0, 1}));  // --foreign-type wins over --model
    EXPECT_EQ(items[1].data, (Bytes{1, 0, 2, 3}));
    // The explicit length 7 keeps the zero byte in the expected text; without it the string would
    // end at CELL-A and the padding would not be compared.
    EXPECT_EQ(std::string(items[2].data.begin(), items[2].data.begin() + 7),
              std::string("CELL-A\0", 7));
    // The second module's MAC carries into the next byte instead of wrapping to :00.
    EXPECT_EQ(items[3].data, k == 0 ? (Bytes{2, 0, 0, 0, 0, 0xFF}) : (Bytes{2, 0, 0, 0, 1, 0}));
  }
  EXPECT_EQ(program.Signal(SIGTERM, 5000ms), 0);
}

TEST(SimProgram, ModulesSharingThreadsAllAnswerAtOnce) {
  std::string first;
  for (int i = 0; i < 20 && first.empty(); ++i) {
    const std::string candidate = RandomLoopbackAddress();
    // A last part of at most 249 leaves room for four modules, the last one at 252 or lower.
    if (std::stoi(candidate.substr(candidate.rfind('.') + 1)) < 250) first = candidate;
  }
  ASSERT_FALSE(first.empty());
  Program program({"--address", first, "--count", "4", "--threads", "2"});
  ASSERT_TRUE(program.running());
  std::vector<std::string> addresses{first};
  for (int k = 1; k < 4; ++k) addresses.push_back(Next(addresses.back()));
  std::vector<std::string> expected;
  for (const auto& address : addresses) expected.push_back("ready " + address);
  ASSERT_EQ(program.Lines(4, 10000ms), expected);

  // Every module has a request waiting before any answer is read, on both threads.
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (const auto& address : addresses) {
    clients.push_back(TcpClient::Connect(address, sim::kMainPort));
    ASSERT_NE(clients.back(), nullptr) << address;
  }
  for (int round = 0; round < 5; ++round) {
    // Sending to the four clients finishes before the first read, so their requests are
    // outstanding together. Sending and reading one client at a time would not exercise the shared
    // threads.
    for (auto& client : clients) ASSERT_TRUE(client->Send(Frame(wire::kReadRequest, {wire::TYPE})));
    for (size_t k = 0; k < clients.size(); ++k) {
      const auto answer = clients[k]->ReadFrame(3000ms);
      ASSERT_TRUE(answer.has_value()) << addresses[k] << " round " << round;
      const auto items = Items(Payload(*answer));
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].data, (Bytes{0, 8, 0, 0}));
    }
  }
  // The connectionless service of each one answers too, each with its own MAC.
  std::set<Bytes> macs;
  for (const auto& address : addresses) {
    const auto answer =
        UdpExchange(address, sim::kUdpPort, Frame(wire::kReadRequest, {wire::ETHERNETMAC}));
    ASSERT_TRUE(answer.has_value()) << address;
    const auto items = Items(Payload(*answer));
    ASSERT_EQ(items.size(), 1u);
    macs.insert(items[0].data);
  }
  EXPECT_EQ(macs.size(), 4u);

  // The four TCP clients are still connected here, so the stop is timed with open connections. The
  // 2 s bound is tighter than the 5 s that Signal allows.
  const auto asked = Clock::now();
  EXPECT_EQ(program.Signal(SIGTERM, 5000ms), 0);
  EXPECT_LT(Clock::now() - asked, 2000ms);
}

TEST(SimProgram, UdpDelayOptionHoldsTheUdpAnswers) {
  const std::string address = RandomLoopbackAddress();
  Program program({"--address", address, "--udp-delay", "300"});
  ASSERT_TRUE(program.running());
  ASSERT_EQ(program.Lines(1, 10000ms), std::vector<std::string>{"ready " + address});
  const auto start = Clock::now();
  const auto answer =
      UdpExchange(address, sim::kUdpPort, Frame(wire::kReadRequest, {wire::TYPE}), 3000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(program.Signal(SIGTERM, 5000ms), 0);
}

TEST(SimProgram, HelpNamesEveryOption) {
  Program program({"--help"});
  ASSERT_TRUE(program.running());
  std::string help;
  // With so high a count, Lines reads on until the program closes its output instead of returning
  // after part of the help.
  for (const auto& line : program.Lines(1000, 5000ms)) help += line + "\n";
  for (const char* option : {"--address",
                             "--count",
                             "--mask",
                             "--broadcast",
                             "--rebind-timeout",
                             "--threads",
                             "--type",
                             "--model",
                             "--version",
                             "--name",
                             "--mac",
                             "--state-file",
                             "--pty",
                             "--reply-delay",
                             "--no-reply",
                             "--corrupt-checksum",
                             "--split-chunk",
                             "--split-gap",
                             "--merge-replies",
                             "--merge-window",
                             "--unknown-register",
                             "--oversized-frame",
                             "--close-mid-exchange",
                             "--foreign-type",
                             "--udp-no-reply",
                             "--udp-bad-checksum",
                             "--udp-duplicate",
                             "--udp-loss",
                             "--udp-delay",
                             "--rs232-echo-batch",
                             "I2C transaction format"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  EXPECT_EQ(program.Signal(0, 5000ms), 0);
}

TEST(SimProgram, RefusesBadOptionsWithAMessage) {
  // The number cases sit just outside their ranges: 65536 is the first value past 16 bits and
  // would become 0 if cut, and -1 also shows that a value with a leading dash is not taken for
  // another option.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--frobnicate"}, "brivex-sim: unknown option --frobnicate (see --help)"},
      // TYPE holds 16-bit words: a larger value must not be cut silently.
      {{"--type", "65536"},
       "brivex-sim: --type takes a whole number from 0 to 65535, not 65536 (see --help)"},
      {{"--model", "-1"},
       "brivex-sim: --model takes a whole number from 0 to 65535, not -1 (see --help)"},
      {{"--threads", "0"}, "brivex-sim: --threads must be 1 to 1024 (see --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Program program(c.args, true);
    ASSERT_TRUE(program.running());
    EXPECT_EQ(program.Lines(1, 5000ms), std::vector<std::string>{c.message});
    EXPECT_EQ(program.Signal(0, 5000ms), 2);
  }
}

}  // namespace
}  // namespace brivex::test
