#include "Globalfunctions/log_location.h"

#include "platform/log_directory.h"

namespace {

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> UserLogDirectory() {
  // The XDG rules ignore a relative value.
  std::optional<std::string> state = platform::EnvironmentValue("XDG_STATE_HOME");
  if (state && state->front() == '/') return WithoutTrailingSeparator(*state) + "/brivex";
  std::optional<std::string> home = platform::HomeDirectory();
  if (!home) return std::nullopt;
  return WithoutTrailingSeparator(*home) + "/.local/state/brivex";
}

std::optional<LogLocation> ChooseLogLocation(const std::optional<std::string>& library_directory,
                                             bool create) {
  std::optional<std::string> chosen = platform::EnvironmentValue(kLogDirectoryVariable);
  const bool explicit_choice = chosen.has_value();
  if (!chosen) chosen = library_directory;
  if (!chosen) return std::nullopt;
  LogLocation location;
  location.preferred = WithoutTrailingSeparator(*chosen);
  location.directory = location.preferred;
  // A named directory is made when missing; the library's own never is.
  if (create && explicit_choice) platform::MakeDirectories(location.preferred);
  if (platform::DirectoryWritable(location.preferred)) return location;
  // A reader is told where a writer would put the log, even before it exists.
  if (!create && explicit_choice && !platform::PathExists(location.preferred)) return location;
  std::optional<std::string> fallback = UserLogDirectory();
  if (!fallback) return location;
  if (create) platform::MakeDirectories(*fallback);
  if (!create || platform::DirectoryWritable(*fallback)) location.directory = *fallback;
  return location;
}
