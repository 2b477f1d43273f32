// The simulated module's RS-232 bridge: echo by default, a pseudo-terminal on request.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "sim_test_util.h"

namespace brivex::test {
namespace {

TEST(SimRs232, EchoesRawBytes) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  auto bridge = TcpClient::Connect(module->Address(), sim::kRs232Port);
  ASSERT_NE(bridge, nullptr);
  Bytes data(500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(bridge->Send(data));
  EXPECT_EQ(bridge->ReadExactly(data.size(), 3000ms), data);
  EXPECT_EQ(module->GetCounters().rs232_clients_accepted, 1);
  EXPECT_EQ(module->GetCounters().Frames(wire::kReadRequest), 0);  // no framing here
}

// The batch knob: nothing comes back until the whole batch has come, then all of it,
// in order, written at once (a burst larger than the peer's reads).
TEST(SimRs232, EchoBatchHoldsTheBytesUntilTheBatchIsComplete) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  sim::Faults faults;
  faults.rs232_echo_batch = 20000;
  module->SetFaults(faults);
  auto bridge = TcpClient::Connect(module->Address(), sim::kRs232Port);
  ASSERT_NE(bridge, nullptr);
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 256);
  const Bytes head(data.begin(), data.begin() + 19999);
  ASSERT_TRUE(bridge->Send(head));
  EXPECT_FALSE(bridge->ReadOnce(300ms).has_value());
  ASSERT_TRUE(bridge->Send(Bytes{data.back()}));
  EXPECT_EQ(bridge->ReadExactly(data.size(), 3000ms), data);
}

TEST(SimRs232, PseudoTerminalCarriesBytesBothWays) {
  sim::Options options;
  options.rs232_pty = true;
  auto module = StartSimulatorOnFreeLoopback(options);
  ASSERT_NE(module, nullptr);
  const std::string path = module->Rs232PtyPath();
  ASSERT_FALSE(path.empty());
  const int serial = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(serial, 0);
  auto bridge = TcpClient::Connect(module->Address(), sim::kRs232Port);
  ASSERT_NE(bridge, nullptr);
  ASSERT_TRUE(
      module->WaitFor([](const sim::Counters& c) { return c.open_connections == 1; }, 3000ms));

  const Bytes to_line = {'A', 'T', '\r', '\n', 0x00, 0xFF, 0x11, 0x13};
  ASSERT_TRUE(bridge->Send(to_line));
  Bytes on_line;
  for (int i = 0; i < 50 && on_line.size() < to_line.size(); ++i) {
    pollfd p{serial, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buffer[64];
    const ssize_t n = read(serial, buffer, sizeof buffer);
    if (n > 0) on_line.insert(on_line.end(), buffer, buffer + n);
  }
  EXPECT_EQ(on_line, to_line);  // raw: no translation of CR, LF or flow-control bytes

  const Bytes from_line = {'O', 'K', '\r', '\n', 0x03};
  ASSERT_EQ(write(serial, from_line.data(), from_line.size()),
            static_cast<ssize_t>(from_line.size()));
  EXPECT_EQ(bridge->ReadExactly(from_line.size(), 3000ms), from_line);
  close(serial);
}

}  // namespace
}  // namespace brivex::test
