// One question to one module over UDP, answered only by that module.
#include <algorithm>
#include <chrono>

#include "Globalfunctions/udp_reply_path.h"
#include "platform/udp_socket.h"

namespace udp {
namespace {

constexpr size_t kReplyBufferSize = 30;
// Bounds the datagrams of strangers skipped while waiting; the wait itself bounds it too.
constexpr int kMostDatagrams = 100000;
// A datagram lost on the way (either way) costs this long, not the whole wait: the
// request goes again until the reply comes. Reads are harmless to repeat.
constexpr auto kResendEvery = std::chrono::milliseconds(250);

}  // namespace

bool AskModule(const std::string& host, const std::vector<uint8_t>& request, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  platform::UdpClient client;
  if (!client.Open() || !client.SendTo(host, kModulePort, request.data(), request.size())) {
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  auto resend_at = Clock::now() + kResendEvery;
  uint8_t buffer[kReplyBufferSize];
  for (int pass = 0; pass < kMostDatagrams; ++pass) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= resend_at) {
      client.SendTo(host, kModulePort, request.data(), request.size());
      resend_at = now + kResendEvery;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, resend_at) - now);
    const platform::UdpReceiveResult reply =
        client.Receive(buffer, sizeof buffer, static_cast<int>(std::max<int64_t>(left.count(), 1)));
    using Status = platform::UdpReceiveResult::Status;
    if (reply.status == Status::Nothing) continue;  // time to send again, or to give up
    // A socket error while waiting counts as no reply.
    if (reply.status == Status::Error) break;
    // Anyone may send to our port; only the module asked can answer.
    if (reply.sender != host || reply.sender_port != kModulePort) continue;
    if (reply.status == Status::Truncated) {
      CountDroppedDatagram();
    } else {
      Assemble(buffer, static_cast<int>(reply.size), reply.sender);
    }
    break;
  }
  return true;
}

}  // namespace udp
