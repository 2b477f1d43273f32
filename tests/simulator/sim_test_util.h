// Helpers for the simulated-module tests: building requests and reading answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Commanagement/wire_format.h"
#include "support/sim_fixture.h"

namespace brivex::test {

using namespace std::chrono_literals;

inline Bytes Frame(uint16_t code, const Bytes& payload, uint16_t ask_id = 0) {
  return wire::BuildFrame(code, ask_id, payload);
}
inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Payload(const Bytes& frame) {
  return Bytes(frame.begin() + 6, frame.end() - 2);
}
inline bool ChecksumGood(const Bytes& frame) {
  return frame.size() >= 8 &&
         wire::FrameChecksumValid(frame.data(), static_cast<int>(frame.size()) - 8);
}

struct Item {
  uint8_t address;
  Bytes data;
};
// The items of a read-answer payload, in order; stops at an address outside the map.
inline std::vector<Item> Items(const Bytes& payload) {
  std::vector<Item> items;
  size_t p = 0;
  while (p < payload.size()) {
    const int length = wire::RegisterSize(payload[p]);
    if (length < 0 || p + 1 + static_cast<size_t>(length) > payload.size()) break;
    items.push_back(
        {payload[p], Bytes(payload.begin() + static_cast<std::ptrdiff_t>(p) + 1,
                           payload.begin() + static_cast<std::ptrdiff_t>(p) + 1 + length)});
    p += 1 + static_cast<size_t>(length);
  }
  return items;
}

// A started module and a main-port client connected to it.
struct MainPortSession {
  std::unique_ptr<sim::SimulatedModule> module;
  std::unique_ptr<TcpClient> client;

  static MainPortSession Open(sim::Options options = {}) {
    MainPortSession s;
    s.module = StartSimulatorOnFreeLoopback(std::move(options));
    if (s.module) s.client = TcpClient::Connect(s.module->Address(), sim::kMainPort);
    EXPECT_NE(s.client, nullptr);
    return s;
  }
  bool ok() const { return module && client; }

  // Sends a request buffer and returns the next whole answer frame.
  Bytes Exchange(const Bytes& request) {
    EXPECT_TRUE(client->Send(request));
    auto frame = client->ReadFrame(3000ms);
    EXPECT_TRUE(frame.has_value()) << "no answer";
    return frame.value_or(Bytes{});
  }
  Bytes Read(const Bytes& addresses) {
    const Bytes answer = Exchange(Frame(wire::kReadRequest, addresses));
    EXPECT_TRUE(ChecksumGood(answer));
    return answer;
  }
  // Data bytes of one register, read over the wire.
  Bytes ReadOne(uint8_t address) {
    const auto items = Items(Payload(Read({address})));
    return items.size() == 1 && items[0].address == address ? items[0].data : Bytes{};
  }
};

}  // namespace brivex::test
