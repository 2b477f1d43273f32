// The main-port receive path (reassembler and decoder) against arbitrary module bytes.
// The first input byte chooses how the rest is cut into read events, so splits at every
// position and merged frames are explored as well as the bytes themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Commanagement/Commanagement.h"
#include "fuzz_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::Redirect();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzlog::Trim();
  // One connection for the whole run (each one starts two threads and a timer); the
  // reassembler's state carries over, as it does between read events of a connection.
  static CComManagement* connection = new CComManagement(InitialTestCapture{});
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  for (size_t at = 1; at < size; at += chunk) {
    const size_t count = std::min(chunk, size - at);
    connection->ReceivedRawData(data + at, static_cast<int32_t>(count));
  }
  return 0;
}
