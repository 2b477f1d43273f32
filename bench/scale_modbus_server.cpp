// The scale benchmark's baseline server: libmodbus serving holding registers to many
// connections from one thread, until SIGTERM (or its lifetime is over).
//
//   scale_modbus_server ADDRESS PORT LIFETIME_SECONDS     prints "ready" once it accepts
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kRegisters = 16;

void Accept(int listener, int epoll_fd) {
  // Bounded: what one wake-up may have queued.
  for (int i = 0; i < 256; ++i) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // modbus_receive waits in select(), whose descriptor sets end at FD_SETSIZE.
    if (fd >= FD_SETSIZE) {
      std::fprintf(stderr, "scale_modbus_server: descriptor %d refused, select() ends at %d\n", fd,
                   FD_SETSIZE);
      close(fd);
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: scale_modbus_server ADDRESS PORT LIFETIME_SECONDS\n");
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(argv[3]));
  modbus_t* ctx = modbus_new_tcp(argv[1], std::atoi(argv[2]));
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, kRegisters, 0);
  if (ctx == nullptr || mapping == nullptr) return 1;
  for (int i = 0; i < kRegisters; ++i) mapping->tab_registers[i] = static_cast<uint16_t>(i * 3);
  const int listener = modbus_tcp_listen(ctx, 1024);
  if (listener < 0) {
    std::fprintf(stderr, "scale_modbus_server: %s:%s: %s\n", argv[1], argv[2],
                 modbus_strerror(errno));
    return 1;
  }
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event) != 0) return 1;
  std::printf("ready %s\n", argv[1]);
  std::fflush(stdout);

  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (std::chrono::steady_clock::now() < end) {
    epoll_event events[64];
    const int n = epoll_wait(epoll_fd, events, 64, 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        Accept(listener, epoll_fd);
        continue;
      }
      // The usual libmodbus server of several connections: the context takes each socket
      // in turn.
      modbus_set_socket(ctx, fd);
      const int length = modbus_receive(ctx, query);
      if (length > 0) {
        modbus_reply(ctx, query, length, mapping);
      } else if (length < 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
      }
    }
  }
  return 0;
}
