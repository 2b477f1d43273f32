#include "library_errors.h"

#include "log_file.h"

namespace brivex_cli {

std::string LibraryFailure() {
  const std::string last = LibraryLastError();
  const std::string inner = brivex_host::LoggedInnerReason(last);
  return inner.empty() ? last : last + std::string(kLoggedJustBefore) + inner;
}

std::string FailureText(const brivex_host::PlainFailure& failure) {
  std::string text = failure.words;
  if (!failure.detail.empty()) text += std::string(kLibrarySaid) + failure.detail;
  if (!failure.reason.empty()) text += std::string(kLoggedJustBefore) + failure.reason;
  return text;
}

std::string OpenFailure(const std::string& address) {
  return FailureText(brivex_host::LastFailedOpen(address));
}

}  // namespace brivex_cli
