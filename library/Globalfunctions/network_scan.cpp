#include <chrono>
#include <vector>

#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"
#include "platform/udp_socket.h"

namespace {

constexpr int kReplyWaitMs = 200;
constexpr size_t kReplyBufferSize = 50;
// Replies normally stop within milliseconds; this only keeps a peer that never stops
// sending from holding the caller forever.
constexpr auto kLongestScan = std::chrono::seconds(30);

}  // namespace

int32_t ScanNetwork(ModuleDescription* table, int32_t capacity) {
  try {
    std::lock_guard lock(udp::ServiceLock());
    // A packet left unfinished by an earlier operation must not swallow these replies.
    udp::ResetReassembler();
    udp::BeginScan(table, capacity);
    // Leaves the scan context on every path, so no later reply writes into the table.
    struct Leave {
      ~Leave() { udp::EndScan(); }
    } leave;
    platform::UdpClient client;
    const std::vector<uint8_t> request = udp::ScanRequest();
    if (client.Open() &&
        client.SendTo(udp::kBroadcastAddress, udp::kModulePort, request.data(), request.size())) {
      const auto give_up = std::chrono::steady_clock::now() + kLongestScan;
      uint8_t buffer[kReplyBufferSize];
      while (std::chrono::steady_clock::now() < give_up) {
        platform::UdpReceiveResult reply = client.Receive(buffer, sizeof buffer, kReplyWaitMs);
        using Status = platform::UdpReceiveResult::Status;
        if (reply.status == Status::Nothing || reply.status == Status::Error) break;
        // An oversized datagram is dropped whole: its cut-off bytes would misframe the rest.
        if (reply.status == Status::Truncated) continue;
        udp::Assemble(buffer, static_cast<int>(reply.size), reply.sender);
      }
    }
    client.Close();
    return udp::EndScan();
  } catch (...) {
    return 0;
  }
}
