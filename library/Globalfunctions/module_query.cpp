// One question to one module over UDP, answered only by that module. Each question has
// a socket of its own on an ephemeral port, and the module sends its answer back to the
// port that asked: so questions to different modules (or the same one) from different
// threads never see each other's answers, and need no lock.
#include <algorithm>
#include <chrono>

#include "Commanagement/wire_format.h"
#include "Globalfunctions/udp_reply_path.h"
#include "platform/udp_socket.h"
#include "platform/wait_time.h"

namespace udp {
namespace {

constexpr size_t kReplyBufferSize = 30;
// A datagram lost on the way (either way) costs this long, not the whole wait: the
// request goes again until the reply comes. Reads are harmless to repeat.
constexpr auto kResendEvery = std::chrono::milliseconds(250);

// False only for a whole packet with a good checksum that does not begin with the first
// register asked: the module answers in the order asked, so that is the answer to some
// other request (a late one, to a port used before). Anything else is taken, and the
// reply path drops, counts or logs it as before.
bool AnswersRequest(const uint8_t* reply, int size, const std::vector<uint8_t>& request) {
  const int framing = wire::kHeaderSize + wire::kChecksumSize;
  if (size < framing || wire::Get16(reply + 4) + framing != size) return true;
  const int n = size - framing;
  if (wire::ComputeChecksum(reply, wire::kHeaderSize + n) !=
      wire::Get16(reply + wire::kHeaderSize + n)) {
    return true;
  }
  if (request.size() <= static_cast<size_t>(framing)) return true;  // nothing asked
  return n > 0 && reply[wire::kHeaderSize] == request[wire::kHeaderSize];
}

}  // namespace

bool AskModule(const std::string& host, const std::vector<uint8_t>& request, int wait_ms,
               InitialTestCapture* capture) {
  using Clock = std::chrono::steady_clock;
  platform::UdpClient client;
  if (!client.Open() || !client.SendTo(host, kModulePort, request.data(), request.size())) {
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  auto resend_at = Clock::now() + kResendEvery;
  uint8_t buffer[kReplyBufferSize];
  // Bounded by the deadline alone: each pass waits for the time left or takes one
  // datagram. A count of passes would let a flood of strangers end the wait early.
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= resend_at) {
      client.SendTo(host, kModulePort, request.data(), request.size());
      resend_at = now + kResendEvery;
    }
    const platform::UdpReceiveResult reply = client.Receive(
        buffer, sizeof buffer, platform::MillisecondsUntil(std::min(deadline, resend_at), now));
    using Status = platform::UdpReceiveResult::Status;
    if (reply.status == Status::Nothing) continue;  // time to send again, or to give up
    // A socket error while waiting counts as no reply.
    if (reply.status == Status::Error) break;
    // Anyone may send to our port; only the module asked can answer.
    if (reply.sender != host || reply.sender_port != kModulePort) continue;
    if (reply.status == Status::Truncated) {
      CountDroppedDatagram();
    } else {
      if (!AnswersRequest(buffer, static_cast<int>(reply.size), request)) continue;
      Assemble(buffer, static_cast<int>(reply.size), reply.sender, capture);
    }
    break;
  }
  return true;
}

}  // namespace udp
