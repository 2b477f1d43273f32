// Repeated faults of one kind on one connection (time-outs, failed sends, damaged or late
// frames): the first few are logged one by one, then at most one summary a minute with
// the count, so that a fault that lasts all day costs the log a few entries an hour
// instead of one per occurrence.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/thread_annotations.h"

class CRepeatedFault {
 public:
  static constexpr int kOneByOne = 5;
  static constexpr std::chrono::seconds kSummaryEvery{60};

  explicit CRepeatedFault(int one_by_one = kOneByOne) : one_by_one_(one_by_one) {}
  CRepeatedFault(const CRepeatedFault&) = delete;
  CRepeatedFault& operator=(const CRepeatedFault&) = delete;

  enum class Entry : uint8_t { OneByOne, Summary, None };
  // Counts one fault and says how it is to be logged; for a Summary, *unlogged gets the
  // faults since the last entry, this one included. Any thread.
  Entry Next(int64_t* unlogged);

  // Counts one fault and logs `text` ("what\t(routine)") under `address`: as it is, as
  // "what. N more since the last entry\t(routine)", or not at all. The last-error text
  // is `text` in every case. Any thread.
  void Report(const std::string& text, const std::string& address);

 private:
  platform::Mutex mutex_;
  const int one_by_one_;
  int64_t logged_one_by_one_ GUARDED_BY(mutex_) = 0;
  int64_t unlogged_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point last_summary_ GUARDED_BY(mutex_){};
  bool summarised_ GUARDED_BY(mutex_) = false;
};
