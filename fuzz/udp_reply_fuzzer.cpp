// The UDP reply path against arbitrary datagrams, once into a scan in progress and once
// into an opening-test capture, so that every register item reaches its record.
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
  udp::Assemble(data, static_cast<int>(size), "127.0.0.1");
  udp::EndScan();
  InitialTestCapture capture;
  udp::Assemble(data, static_cast<int>(size), "127.0.0.1", &capture);
  return 0;
}
