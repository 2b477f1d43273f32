// A stand-in module on loopback: listens on UDP port 7010 of an address of its own in
// 127.0.0.0/8 and answers every datagram with the datagrams it was given (or not at all).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Commanagement/wire_format.h"

namespace testnet {

using Bytes = std::vector<uint8_t>;

// A frame with a correct checksum.
inline Bytes Frame(uint16_t function, const Bytes& data) {
  return wire::BuildFrame(function, 0, data);
}

// Type and model each go into the low byte of a two-byte field, so TypeAnswer(8, 2) carries TYPE,
// 0, 8, 0, 2. The casts drop everything above 255.
inline Bytes TypeAnswer(uint16_t type, uint16_t model) {
  return Frame(wire::kReadAnswer,
               {wire::TYPE, 0, static_cast<uint8_t>(type), 0, static_cast<uint8_t>(model)});
}

// A scan answer (TYPE, VERSION, MODULENAME, ETHERNETMAC) whose MAC ends in `mac_last`.
inline Bytes ScanAnswer(uint8_t mac_last) {
  Bytes data = {wire::TYPE, 0, 8, 0, 0, wire::VERSION, 0, 0, 2, 5, wire::MODULENAME};
  data.resize(data.size() + 16, 'n');
  data.insert(data.end(), {wire::ETHERNETMAC, 0, 0x11, 0x22, 0x33, 0x44, mac_last});
  return Frame(wire::kReadAnswer, data);
}

// The constructor binds the socket and starts a worker thread; Serve records each datagram, then
// sends all replies to its sender. Tests check Listening() before using the address, since no
// thread runs when binding failed. Only requests_ needs the mutex: replies_, address_ and fd_ are
// settled before the thread starts.
class LoopbackModule {
 public:
  explicit LoopbackModule(std::vector<Bytes> replies) : replies_(std::move(replies)) {
    std::random_device seed;
    std::mt19937 pick(seed());
    // The port is fixed, so a bind fails when another socket holds the same address; each attempt
    // therefore draws a new one.
    for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
      address_[0] = 127;
      // Gives 77 to 176, which stays clear of the 178 to 227 that UdpPeer draws from.
      address_[1] = 77 + static_cast<int32_t>(pick() % 100);
      address_[2] = static_cast<int32_t>(pick() % 256);
      address_[3] = 1 + static_cast<int32_t>(pick() % 254);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(7010);
      local.sin_addr.s_addr = htonl(static_cast<uint32_t>(address_[0] << 24 | address_[1] << 16 |
                                                          address_[2] << 8 | address_[3]));
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (fd_ >= 0) worker_ = std::thread([this] { Serve(); });
  }
  ~LoopbackModule() {
    stop_ = true;
    // The join must come before the close, or Serve could poll a descriptor that is closed or
    // already reused. It waits for at most about one 20 ms poll slice plus the work in hand.
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackModule(const LoopbackModule&) = delete;
  LoopbackModule& operator=(const LoopbackModule&) = delete;

  bool Listening() const { return fd_ >= 0; }
  const int32_t* Address() const { return address_; }
  std::string AddressText() const {
    return std::to_string(address_[0]) + "." + std::to_string(address_[1]) + "." +
           std::to_string(address_[2]) + "." + std::to_string(address_[3]);
  }
  std::vector<Bytes> Requests() const {
    // Returns a copy made under the lock, so the caller can walk it while the worker goes on
    // appending.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    // Polls in short slices so that the destructor's stop is seen quickly.
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      // MSG_DONTWAIT keeps the thread from blocking if the datagram poll announced is gone, which
      // would leave the destructor stuck in join.
      ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 0) continue;
      {
        // Recorded before any reply goes out, so a caller that has received an answer also finds
        // its request in Requests().
        std::lock_guard lock(mutex_);
        requests_.emplace_back(buffer, buffer + got);
      }
      for (const Bytes& reply : replies_) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
      }
    }
  }

  std::vector<Bytes> replies_;
  int32_t address_[4] = {};
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::thread worker_;
};

}  // namespace testnet
