#include <vector>

#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/error_log.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"

namespace {

constexpr int kReplyWaitMs = 2000;
constexpr int32_t kBrivexType = 8;
constexpr int32_t kModelBrivex = 0;
constexpr int32_t kModelBrivex2 = 2;
constexpr char kNotFound[] = "Address IP not found on the network\t(MakeInitialTYPETest)";
constexpr char kNotCompatible[] =
    "This module is not compatible with this DLL\t(MakeInitialTYPETest)";

// Asks the address for TYPE and returns what the reply carried (zeros without a reply);
// false when the request could not be sent. The capture is this call's own, so tests of
// different modules run at once.
bool ReadType(const std::string& host, InitialTestCapture* read) {
  *read = InitialTestCapture{};
  return udp::AskModule(host, udp::TypeRequest(), kReplyWaitMs, read);
}

}  // namespace

bool MakeInitialTYPETest(const int32_t* address, InitialTestCapture* capture) {
  if (address == nullptr) return false;
  try {
    const std::string host = IPAddressToText(address);
    InitialTestCapture read;
    const bool sent = ReadType(host, &read);
    if (capture != nullptr) *capture = read;
    if (!sent) {
      WriteErrorLog(kNotFound, host);
      return false;
    }
    if (read.Type == kBrivexType && (read.Model == kModelBrivex || read.Model == kModelBrivex2)) {
      return true;
    }
    WriteErrorLog(read.Type == 0 && read.Model == 0 ? kNotFound : kNotCompatible, host);
    return false;
  } catch (...) {
    return false;
  }
}
