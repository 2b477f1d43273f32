/*
 * Chooses under the mutex how a fault is logged and writes after releasing it, so a slow log file
 * does not hold up other threads' counting.
 */
#include "Globalfunctions/fault_log.h"

#include "Globalfunctions/error_log.h"

CRepeatedFault::Entry CRepeatedFault::Next(int64_t* unlogged) {
  platform::MutexLock lock(mutex_);
  if (logged_one_by_one_ < one_by_one_) {
    ++logged_one_by_one_;
    return Entry::OneByOne;
  }
  ++unlogged_;
  const auto now = std::chrono::steady_clock::now();
  // The first fault past the quota is summarised at once: with the default of 5, the sixth reads
  // "1 more".
  if (summarised_ && now - last_summary_ < kSummaryEvery) return Entry::None;
  summarised_ = true;
  last_summary_ = now;
  if (unlogged != nullptr) *unlogged = unlogged_;
  unlogged_ = 0;
  return Entry::Summary;
}

void CRepeatedFault::Report(const std::string& text, const std::string& address) {
  int64_t unlogged = 0;
  switch (Next(&unlogged)) {
    case Entry::OneByOne:
      WriteErrorLog(text, address);
      break;
    case Entry::Summary: {
      const size_t tab = text.find('\t');
      std::string what = text.substr(0, tab);
      // "Cannot Send all Bytes." already ends in a full stop, so only a space is added.
      what += what.empty() || what.back() != '.' ? ". " : " ";
      what += std::to_string(unlogged) + " more since the last entry";
      WriteErrorLog(tab == std::string::npos ? what : what + text.substr(tab), address);
      break;
    }
    case Entry::None:
      SetLastErrorText(text);
      break;
  }
}
