/*
 * Gives tests a simulated module on its own loopback address and plain sockets to talk to it. The
 * waits turn a steady-clock deadline into the milliseconds left before each poll, so that several
 * reads can share one time limit. The TcpClient reads are layered: ReadFrame asks ReadExactly for
 * its parts, ReadExactly loops over ReadOnce, and surplus bytes wait in pending_ for the next
 * ReadOnce. The UDP helpers open a socket per call and keep nothing between calls.
 */
#include "support/sim_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace brivex::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

sockaddr_in MakeAddress(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// Rounds up, so 0.4 ms left becomes 1 and poll does not wake just before the deadline. A passed
// deadline gives 0, which makes poll look once without blocking; a negative value would make it
// wait forever.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True also for a hang-up or socket error, which poll reports unasked; the recv that follows tells
// them apart from data.
bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, RemainingMs(deadline)) > 0;
}

}  // namespace

std::string RandomLoopbackAddress() {
  // Seeded once per process, so test programs running side by side are unlikely to draw the same
  // addresses.
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> part(0, 255), host(1, 254);
  for (;;) {  // ends at once but for the 1-in-65536 draw of 127.0.0.1
    const int a = part(rng), b = part(rng), c = host(rng);
    if (a == 0 && b == 0 && c == 1) continue;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  }
}

std::unique_ptr<brivex::sim::SimulatedModule> StartSimulatorOnFreeLoopback(
    brivex::sim::Options base) {
  std::string error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Only the address changes between attempts; the other options stay as the caller set them.
    base.address = RandomLoopbackAddress();
    auto module = std::make_unique<brivex::sim::SimulatedModule>(base);
    if (module->Start(&error)) return module;
  }
  ADD_FAILURE() << "no free loopback address for the simulated module: " << error;
  return nullptr;
}

std::unique_ptr<TcpClient> TcpClient::Connect(const std::string& address, uint16_t port,
                                              milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const sockaddr_in sa = MakeAddress(address, port);
  // The socket is non-blocking, so EINPROGRESS is the normal answer here and the outcome is
  // collected below.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    close(fd);
    return nullptr;
  }
  pollfd p{fd, POLLOUT, 0};
  int so_error = 0;
  socklen_t length = sizeof so_error;
  // A refused connection makes the socket writable too, so poll alone does not prove success;
  // SO_ERROR must also be 0.
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<TcpClient>(new TcpClient(fd));
}

TcpClient::~TcpClient() {
  close(fd_);
}

bool TcpClient::Send(const Bytes& bytes) {
  size_t sent = 0;
  const auto deadline = Clock::now() + milliseconds(2000);
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test program.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // EAGAIN means that the send buffer is full: wait for room, within the one 2 s deadline that
    // covers all the parts.
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
  }
  return true;
}

std::optional<Bytes> TcpClient::ReadOnce(milliseconds timeout) {
  // Leftovers go out first, without touching the socket or the timeout.
  if (!pending_.empty()) return std::exchange(pending_, {});
  if (!WaitReadable(fd_, Clock::now() + timeout)) return std::nullopt;
  uint8_t buffer[4096];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  // Errors such as a reset come out as an empty vector, the same as an orderly close.
  if (n < 0) return errno == EAGAIN ? std::nullopt : std::optional<Bytes>(Bytes{});
  return Bytes(buffer, buffer + n);
}

Bytes TcpClient::ReadExactly(size_t count, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes out;
  while (out.size() < count) {
    auto chunk = ReadOnce(milliseconds(RemainingMs(deadline)));
    if (!chunk || chunk->empty()) break;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  if (out.size() > count) {
    // Nothing is overwritten here: ReadOnce hands out all of pending_ at once, so it is empty by
    // now. With count 6 and 10 bytes received, the last 4 are kept.
    pending_.assign(out.begin() + static_cast<std::ptrdiff_t>(count), out.end());
    out.resize(count);
  }
  return out;
}

std::optional<Bytes> TcpClient::ReadFrame(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes header = ReadExactly(6, timeout);
  if (header.size() < 6) return std::nullopt;
  // The length is big-endian in bytes 4 and 5, and two more bytes follow what it counts. With 0x01
  // 0x04 it is 260, so rest is 262 and the frame 268 bytes.
  const size_t rest = static_cast<size_t>((header[4] << 8) | header[5]) + 2;
  Bytes body = ReadExactly(rest, milliseconds(RemainingMs(deadline)));
  if (body.size() < rest) return std::nullopt;
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

bool TcpClient::WaitClosed(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Data that arrives before the close is thrown away. The cap on rounds ends the loop for a peer
  // that keeps sending, since ReadOnce still returns waiting data after the deadline.
  for (int i = 0; i < 10000; ++i) {
    auto chunk = ReadOnce(milliseconds(RemainingMs(deadline)));
    if (!chunk) return false;
    if (chunk->empty()) return true;
  }
  return false;
}

std::optional<Bytes> UdpExchange(const std::string& address, uint16_t port, const Bytes& request,
                                 milliseconds timeout) {
  auto answers = UdpExchangeAll(address, port, request, 1, timeout);
  if (answers.empty()) return std::nullopt;
  return std::move(answers.front());
}

std::vector<Bytes> UdpExchangeAll(const std::string& address, uint16_t port, const Bytes& request,
                                  size_t count, milliseconds timeout) {
  std::vector<Bytes> answers;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answers;
  const sockaddr_in to = MakeAddress(address, port);
  const auto deadline = Clock::now() + timeout;
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) == static_cast<ssize_t>(request.size())) {
    uint8_t buffer[65536];
    // All answers share one deadline, so a result shorter than count means that time ran out or a
    // read failed. An empty datagram counts as an answer.
    while (answers.size() < count && WaitReadable(fd, deadline)) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      answers.emplace_back(buffer, buffer + n);
    }
  }
  close(fd);
  return answers;
}

}  // namespace brivex::test
