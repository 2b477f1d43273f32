// The firmware version of a module that has just passed the opening test. The test asks
// for TYPE only, while which registers the first model has depends on its firmware.
#include <array>

#include "Commanagement/wire_format.h"
#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"

namespace {

constexpr int kReplyWaitMs = 2000;

}  // namespace

bool ReadModuleVERSION(const int32_t* address, InitialTestCapture* identity) {
  if (address == nullptr || identity == nullptr) return false;
  try {
    const std::string host = IPAddressToText(address);
    const std::array<uint8_t, 1> item = {wire::VERSION};
    const std::vector<uint8_t> request = wire::BuildFrame(wire::kReadRequest, 0, item);
    InitialTestCapture read;
    udp::AskModule(host, request, kReplyWaitMs, &read);
    if (read.VersionMajor == 0 && read.VersionMinor == 0 && read.VersionByte0 == 0 &&
        read.VersionByte1 == 0)
      return false;
    identity->VersionMajor = read.VersionMajor;
    identity->VersionMinor = read.VersionMinor;
    identity->VersionByte0 = read.VersionByte0;
    identity->VersionByte1 = read.VersionByte1;
    return true;
  } catch (...) {
    return false;
  }
}
