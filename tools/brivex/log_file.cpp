#include "log_file.h"

#include "open_failure.h"

namespace brivex_cli {
namespace {

Json OrNull(std::string_view text) {
  return text.empty() ? Json() : Json(std::string(text));
}

}  // namespace

Json LogEntryJson(const LogEntry& e) {
  return Json::MakeObject()
      .Set("date", e.date)
      .Set("time", e.time)
      .Set("address", e.address.empty() ? Json() : Json(e.address))
      .Set("message", e.message)
      .Set("routine", e.routine);
}

Json FailureJson(std::string_view failure) {
  std::string_view reason;
  if (const size_t split = failure.find(kLoggedJustBefore); split != std::string_view::npos) {
    reason = failure.substr(split + kLoggedJustBefore.size());
    failure = failure.substr(0, split);
  }
  std::string_view detail;
  if (const size_t split = failure.find(kLibrarySaid); split != std::string_view::npos) {
    detail = failure.substr(split + kLibrarySaid.size());
    failure = failure.substr(0, split);
  }
  std::string words = brivex_host::WithoutRoutine(failure);
  if (detail.empty() && words != failure) detail = failure;
  return Json::MakeObject()
      .Set("error", std::move(words))
      .Set("detail", OrNull(detail))
      .Set("reason", OrNull(reason));
}

std::string LogEntryText(const LogEntry& e) {
  std::string text =
      e.date + " " + e.time + "  " + (e.address.empty() ? "-" : e.address) + "  " + e.message;
  if (!e.routine.empty()) text += " (" + e.routine + ")";
  return text;
}

}  // namespace brivex_cli
