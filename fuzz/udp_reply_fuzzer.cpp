// The UDP reply path against arbitrary datagrams, with a scan and an opening-test
// capture in progress, so that every register item reaches its record.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Globalfunctions/udp_reply_path.h"
#include "fuzz_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::Redirect();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzlog::Trim();
  static ModuleDescription table[2];
  std::lock_guard lock(udp::ServiceLock());
  udp::BeginScan(table, 2);
  udp::BeginCapture();
  udp::Assemble(data, static_cast<int>(size), "127.0.0.1");
  udp::EndCapture();
  udp::EndScan();
  return 0;
}
