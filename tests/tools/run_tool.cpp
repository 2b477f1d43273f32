/*
 * Forks the tool with its three standard streams on pipes, then serves all of them from one poll
 * loop until both outputs close or the deadline passes. Only then is the child reaped, and its
 * exit status and run time are stored beside the collected output. Pipe, feeding and time-out
 * troubles are raised as test failures here, while judging the exit status is left to the caller.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brivex::test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

ToolRun RunTool(const std::vector<std::string>& args, const std::string& input, milliseconds limit,
                int user) {
  int in[2], out[2], err[2];
  // The dup2 copies lose the close-on-exec flag, so the tool keeps only 0, 1 and 2. Were it to
  // inherit the write end of its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<std::string> words = {BRIVEX_TOOL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Groups go first: once setuid has given up root, they could no longer be changed.
    if (user >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(user)) != 0 ||
                      setuid(static_cast<uid_t>(user)) != 0))
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's copies of the write ends open, the reads below would never reach end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);  // the child may end before it has read its input
  // The input is fed as the child takes it, while its outputs are read: a large input
  // would otherwise fill the pipes both ways and stall both processes.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }

  ToolRun run;
  // poll skips entries whose fd is negative, so setting -1 retires a stream.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  const auto deadline = start + limit;
  bool killed = false;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 3, static_cast<int>(left)) <= 0) continue;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR))) {
      const ssize_t n = write(fds[2].fd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
        // A child that ends without reading all of it (EPIPE) is its own business.
        if (fed < input.size() && errno != EPIPE) ADD_FAILURE() << "cannot feed standard input";
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      // After a hang-up, buffered output is still read round by round; only a read without data
      // retires the stream.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // An exit with 2 gives 2, while death by a signal gives -1.
  run.status = !killed && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (killed)
    ADD_FAILURE() << "brivex " << args.front() << " did not end within " << limit.count() << " ms";
  return run;
}

std::string Describe(const ToolRun& run) {
  return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" +
         run.err;
}

}  // namespace brivex::test
