#include <algorithm>
#include <chrono>
#include <vector>

#include "Globalfunctions/broadcast_client.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"
#include "platform/udp_socket.h"
#include "platform/wait_time.h"

namespace {

constexpr auto kQuietWait = std::chrono::milliseconds(200);
// The broadcast goes out this often within the first quiet wait, so that one datagram
// lost on the way (either way) does not hide a module; each module is listed once.
constexpr int kBroadcasts = 3;
constexpr auto kBroadcastEvery = std::chrono::milliseconds(65);
static_assert(kBroadcastEvery * (kBroadcasts - 1) < kQuietWait, "all go out before the scan ends");
constexpr size_t kReplyBufferSize = 50;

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
  // A broadcast goes out of every interface (each send below is one datagram per
  // interface), and the answers of all are gathered.
  const bool opened =
      destination == kBroadcastAddress ? OpenBroadcastClient(&client) : client.Open();
  if (!opened || !client.SendTo(destination, kModulePort, request.data(), request.size())) {
    return EndScan();
  }
  const auto give_up = Clock::now() + std::chrono::milliseconds(kLongestScanMs);
  auto quiet_until = Clock::now() + kQuietWait;
  int broadcasts = 1;
  auto broadcast_at = Clock::now() + kBroadcastEvery;
  uint8_t buffer[kReplyBufferSize];
  // Bounded by kLongestScanMs, whatever arrives: each pass waits for the time left or
  // takes one datagram. A count of passes would let a flood of strangers end it early.
  for (;;) {
    const auto now = Clock::now();
    const auto end = std::min(quiet_until, give_up);
    if (now >= end) break;
    if (broadcasts < kBroadcasts && now >= broadcast_at) {
      client.SendTo(destination, kModulePort, request.data(), request.size());
      ++broadcasts;
      broadcast_at = now + kBroadcastEvery;
    }
    const auto until = broadcasts < kBroadcasts ? std::min(end, broadcast_at) : end;
    const platform::UdpReceiveResult reply =
        client.Receive(buffer, sizeof buffer, platform::MillisecondsUntil(until, now));
    using Status = platform::UdpReceiveResult::Status;
    if (reply.status == Status::Error) break;
    if (reply.status == Status::Nothing) continue;  // time to broadcast again, or to end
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
