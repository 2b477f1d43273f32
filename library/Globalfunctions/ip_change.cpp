#include <algorithm>
#include <chrono>
#include <vector>

#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/broadcast_client.h"
#include "Globalfunctions/error_log.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"
#include "platform/udp_socket.h"
#include "platform/wait_time.h"

namespace {

constexpr int kAcknowledgeWaitMs = 200;
constexpr size_t kReplyBufferSize = 30;
// A request or acknowledgement lost on the way costs this long, not the change: the
// request goes again until an acknowledgement comes. Repeating the same change to the
// same MAC is harmless.
constexpr auto kResendEvery = std::chrono::milliseconds(50);
// Bounds the passes as the wait bounds the time.
constexpr int kMostPasses = 1000;

// Broadcasts the change request out of every interface (or the one chosen) and waits for
// any datagram back.
bool RequestChange(const int32_t* mac, const int32_t* ip, const int32_t* mask) {
  std::lock_guard lock(udp::ServiceLock());
  platform::UdpClient client;
  const std::vector<uint8_t> request = udp::IPChangeRequest(mac, ip, mask);
  if (!udp::OpenBroadcastClient(&client) ||
      !client.SendTo(udp::kBroadcastAddress, udp::kModulePort, request.data(), request.size())) {
    return false;
  }
  using Clock = std::chrono::steady_clock;
  using Status = platform::UdpReceiveResult::Status;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAcknowledgeWaitMs);
  auto resend_at = Clock::now() + kResendEvery;
  uint8_t buffer[kReplyBufferSize];
  for (int pass = 0; pass < kMostPasses; ++pass) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= resend_at) {
      client.SendTo(udp::kBroadcastAddress, udp::kModulePort, request.data(), request.size());
      resend_at = now + kResendEvery;
    }
    const platform::UdpReceiveResult reply = client.Receive(
        buffer, sizeof buffer, platform::MillisecondsUntil(std::min(deadline, resend_at), now));
    if (reply.status == Status::Nothing) continue;
    if (reply.status == Status::Error) break;
    if (reply.status == Status::Datagram) {
      udp::Assemble(buffer, static_cast<int>(reply.size), reply.sender);
    }
    // Any datagram is the acknowledgement, also one too long to be read.
    return true;
  }
  return false;
}

}  // namespace

bool ChangeIPAddress(const int32_t* mac, const int32_t* ip, const int32_t* mask) {
  try {
    if (mac == nullptr) {
      WriteErrorLog("Pointer on data to write not valid. MacAddress = NULL\t(ChangeIPAddress)",
                    "0");
      return false;
    }
    if (ip == nullptr) {
      WriteErrorLog("Pointer on data to write not valid. IPAddress = NULL\t(ChangeIPAddress)", "0");
      return false;
    }
    if (mask == nullptr) {
      WriteErrorLog(
          "Pointer on data to write not valid. SubnetMaskAddress = NULL\t(ChangeIPAddress)", "0");
      return false;
    }
    const std::string address_text = IPAddressToText(ip);
    const char* invalid = nullptr;
    if (!AddressValuesValid(mac, 6)) {
      invalid = "Mac Address not valid\t(ChangeIPAddress)";
    } else if (!AddressValuesValid(ip, 4)) {
      invalid = "IP Address not valid\t(ChangeIPAddress)";
    } else if (!AddressValuesValid(mask, 4)) {
      invalid = "Subnet Mask Address not valid\t(ChangeIPAddress)";
    }
    if (invalid != nullptr) {
      WriteErrorLog(invalid, address_text);
      return false;
    }
    // A chosen interface that cannot broadcast is known at once: no ping first.
    bool exists = false;
    const std::string chosen = udp::ChosenInterface(&exists);
    if (!exists) {
      WriteErrorLog(
          "No up network interface " + chosen + " can send the broadcast\t(ChangeIPAddress)",
          address_text);
      return false;
    }
    // The ping needs none of the shared reply state, so it runs outside the lock.
    if (PingIPAddress(ip)) {
      WriteErrorLog("The IP address is already in use\t(ChangeIPAddress)", address_text);
      return false;
    }
    if (!RequestChange(mac, ip, mask)) {
      WriteErrorLog("Change IP Address acknowledge not received from the module\t(ChangeIPAddress)",
                    address_text);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}
