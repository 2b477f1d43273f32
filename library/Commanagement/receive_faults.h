// CReceiveFaults: what went wrong with the frames a main-port connection received, for
// the log and for the decision to drop a peer that is broken or hostile. The receive
// path (loop thread) counts; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Globalfunctions/fault_log.h"

class CReceiveFaults {
 public:
  // A peer whose frames fail this many times in a row is dropped: it is broken or hostile.
  static constexpr int kMaxDamagedInARow = 16;
  // Checksum and length faults logged one by one before the log switches to summaries.
  static constexpr int kFaultsLoggedOneByOne = 10;

  // --- Loop thread. `address` is the connection's address text for the log.
  // A frame with a bad checksum: counted and logged.
  void Damaged(const std::string& address);
  // A header announcing more than any answer holds: `dropped` bytes were let go to find
  // the next frame. Counted and logged.
  void Resynchronised(int32_t payload, int32_t dropped, const std::string& address);
  // A well framed answer that names what no answer can hold (logged where it was found).
  void Malformed() { ++damaged_in_a_row_; }
  void ReportMalformed(const std::string& text, const std::string& address) {
    malformed_log_.Report(text, address);
  }
  // An answer to a request given up, dropped.
  void ReportLate(const std::string& address);
  // A good frame ends the run of failures.
  void Good() { damaged_in_a_row_ = 0; }
  // The peer failed kMaxDamagedInARow times in a row.
  bool PeerBroken() const { return damaged_in_a_row_ >= kMaxDamagedInARow; }
  // The peer is being dropped: the run starts afresh.
  void Forget() { damaged_in_a_row_ = 0; }

  // --- Any thread.
  int32_t ChecksumErrors() const { return checksum_errors_.load(); }
  // Headers whose length no answer can have: their bytes were dropped to resynchronise.
  int32_t Resynchronisations() const { return resynchronisations_.load(); }

 private:
  std::atomic<int32_t> checksum_errors_{0};
  std::atomic<int32_t> resynchronisations_{0};
  int32_t damaged_in_a_row_ = 0;  // frames failing in a row, resynchronisations included
  CRepeatedFault checksum_log_{kFaultsLoggedOneByOne};
  CRepeatedFault resync_log_{kFaultsLoggedOneByOne};
  CRepeatedFault malformed_log_;  // answers naming unknown registers or cut short
  CRepeatedFault late_log_;       // late answers dropped
};
