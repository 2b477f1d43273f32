#include "Globalfunctions/log_location.h"

#include "platform/log_directory.h"

namespace {

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == platform::kPathSeparator) path.pop_back();
  return path;
}

}  // namespace

std::string LogLocation::Prefix() const {
  return directory.ends_with(platform::kPathSeparator) ? directory
                                                       : directory + platform::kPathSeparator;
}

std::optional<std::string> UserLogDirectory() {
  std::optional<std::string> state = platform::UserStateDirectory();
  if (!state) return std::nullopt;
  return WithoutTrailingSeparator(*state) + platform::kPathSeparator + "brivex";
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
  std::optional<std::string> fallback;
  if (!explicit_choice && platform::InstalledDirectory(location.preferred)) {
    // A log and lock file beside an installed library belong to no package: removing the
    // package would leave them behind, and root's would sit among system files.
    location.installed = true;
    fallback = platform::SystemLogDirectory();
  } else {
    // A named directory is made when missing; the library's own never is.
    if (create && explicit_choice) platform::MakeDirectories(location.preferred);
    if (platform::DirectoryWritable(location.preferred)) return location;
    // A reader is told where a writer would put the log, even before it exists.
    if (!create && explicit_choice && !platform::PathExists(location.preferred)) return location;
  }
  if (!fallback) fallback = UserLogDirectory();
  if (!fallback) return location;
  if (create) platform::MakeDirectories(*fallback);
  // Named even when it could not be made, so that the warning, the failure to write and
  // `brivex log` all point at the same place.
  location.directory = *fallback;
  return location;
}
