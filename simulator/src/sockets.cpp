/*
 * Opens non-blocking IPv4 sockets for TCP listening and UDP, and converts IPv4 addresses between
 * text and four bytes. Both openers go through BoundSocket, which parses the address, creates the
 * socket and binds it; ListenTcp then adds the listen step. A failure at any step yields an
 * invalid Fd and a message in *error, which is left untouched on success.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brivex::sim {
namespace {

bool MakeAddress(const std::string& text, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

// Reads errno, so call it straight after the failing call, before another call such as the close
// in Fd's destructor can overwrite it.
std::string Describe(const char* what, const std::string& address, uint16_t port) {
  return std::string(what) + " " + address + ":" + std::to_string(port) + ": " +
         std::strerror(errno);
}

Fd BoundSocket(int type, const std::string& address, uint16_t port, bool reuse,
               std::string* error) {
  sockaddr_in sa{};
  if (!MakeAddress(address, port, &sa)) {
    *error = "not an IPv4 address: " + address;
    return Fd();
  }
  Fd fd(socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = Describe("socket", address, port);
    return Fd();
  }
  const int one = 1;
  // Must come before bind, which is where the address conflict is decided.
  if (reuse) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = Describe("bind", address, port);
    return Fd();
  }
  return fd;
}

}  // namespace

void Fd::Reset(int fd) {
  // A negative value means nothing is owned, so moved-from and default objects close nothing.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &a.s_addr, 4);  // network order is the wire order
  return out;
}

std::string FormatIPv4(const std::array<uint8_t, 4>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

Fd ListenTcp(const std::string& address, uint16_t port, std::string* error) {
  // SO_REUSEADDR so that a restarted module is not kept off its port by TIME_WAIT.
  Fd fd = BoundSocket(SOCK_STREAM, address, port, true, error);
  if (fd.valid() && listen(fd.get(), 16) != 0) {
    *error = Describe("listen", address, port);
    return Fd();
  }
  return fd;
}

Fd BindUdp(const std::string& address, uint16_t port, bool shared, std::string* error) {
  return BoundSocket(SOCK_DGRAM, address, port, shared, error);
}

}  // namespace brivex::sim
