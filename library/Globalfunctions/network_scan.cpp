#include <algorithm>
#include <chrono>
#include <vector>

#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"
#include "platform/udp_socket.h"

namespace {

constexpr auto kQuietWait = std::chrono::milliseconds(200);
constexpr size_t kReplyBufferSize = 50;
// Bounds the passes as kLongestScanMs bounds the time, whatever arrives.
constexpr int kMostDatagrams = 100000;

}  // namespace

namespace udp {

int32_t Scan(const std::string& destination, ModuleDescription* table, int32_t capacity) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(ServiceLock());
  BeginScan(table, capacity);
  // Leaves the scan context on every path, so no later reply writes into the table.
  struct Leave {
    ~Leave() { EndScan(); }
  } leave;
  platform::UdpClient client;
  const std::vector<uint8_t> request = ScanRequest();
  if (!client.Open() || !client.SendTo(destination, kModulePort, request.data(), request.size())) {
    return EndScan();
  }
  const auto give_up = Clock::now() + std::chrono::milliseconds(kLongestScanMs);
  auto quiet_until = Clock::now() + kQuietWait;
  uint8_t buffer[kReplyBufferSize];
  for (int pass = 0; pass < kMostDatagrams; ++pass) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(quiet_until, give_up) - Clock::now());
    if (left.count() <= 0) break;
    const platform::UdpReceiveResult reply =
        client.Receive(buffer, sizeof buffer, static_cast<int>(left.count()));
    using Status = platform::UdpReceiveResult::Status;
    if (reply.status == Status::Nothing || reply.status == Status::Error) break;
    // Modules answer from their service port; anything else is not a reply and does
    // not keep the scan open.
    if (reply.sender_port != kModulePort) continue;
    quiet_until = Clock::now() + kQuietWait;
    if (reply.status == Status::Truncated) {
      CountDroppedDatagram();
    } else {
      Assemble(buffer, static_cast<int>(reply.size), reply.sender);
    }
  }
  return EndScan();
}

}  // namespace udp

int32_t ScanNetwork(ModuleDescription* table, int32_t capacity) {
  try {
    return udp::Scan(udp::kBroadcastAddress, table, capacity);
  } catch (...) {
    return 0;
  }
}
