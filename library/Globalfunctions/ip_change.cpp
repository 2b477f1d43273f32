#include <vector>

#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/error_log.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"
#include "platform/udp_socket.h"

namespace {

constexpr int kAcknowledgeWaitMs = 200;
constexpr size_t kReplyBufferSize = 30;

// Broadcasts the change request and waits for any datagram back.
bool RequestChange(const int32_t* mac, const int32_t* ip, const int32_t* mask) {
  std::lock_guard lock(udp::ServiceLock());
  platform::UdpClient client;
  const std::vector<uint8_t> request = udp::IPChangeRequest(mac, ip, mask);
  if (!client.Open() ||
      !client.SendTo(udp::kBroadcastAddress, udp::kModulePort, request.data(), request.size())) {
    return false;
  }
  uint8_t buffer[kReplyBufferSize];
  platform::UdpReceiveResult reply = client.Receive(buffer, sizeof buffer, kAcknowledgeWaitMs);
  using Status = platform::UdpReceiveResult::Status;
  if (reply.status == Status::Datagram) {
    udp::Assemble(buffer, static_cast<int>(reply.size), reply.sender);
  }
  // Any datagram is the acknowledgement, also one too long to be read.
  return reply.status == Status::Datagram || reply.status == Status::Truncated;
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
