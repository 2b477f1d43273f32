#include "Globalfunctions/log_location.h"

#include <optional>

#include "platform/log_directory.h"

namespace {

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == platform::kPathSeparator || path.back() == '/'))
    path.pop_back();
  return path;
}

// Where a missing directory would be made: its nearest existing ancestor must take new
// entries. A relative path without one has the working directory as its parent.
bool CouldBeMade(const std::string& directory) {
  std::string path = directory;
  for (;;) {
    const size_t cut = path.find_last_of(std::string{platform::kPathSeparator, '/'});
    if (cut == std::string::npos) return platform::DirectoryWritable(".");
    path = cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
    if (platform::PathExists(path)) return platform::DirectoryWritable(path);
    if (cut == 0) return false;
  }
}

// The one question the writer and the readers ask of a place.
bool CanHoldLog(const LogPlace& place) {
  if (platform::DirectoryWritable(place.directory)) {
    const std::string log =
        WithoutTrailingSeparator(place.directory) + platform::kPathSeparator + kLogFileName;
    return !platform::PathExists(log) || platform::FileWritable(log);
  }
  return place.made_if_missing && !platform::PathExists(place.directory) &&
         CouldBeMade(place.directory);
}

std::string Named(const LogPlace& place) {
  return place.directory + " (" + place.what + ")";
}

}  // namespace

std::string LogLocation::Prefix() const {
  return directory.ends_with(platform::kPathSeparator) ? directory
                                                       : directory + platform::kPathSeparator;
}

std::string LogLocation::Notice() const {
  if (!Found()) {
    std::string tried;
    for (const LogPlace& place : passed_over) tried += (tried.empty() ? "" : ", ") + Named(place);
    return "no Error log file can be written (tried " + (tried.empty() ? "nothing" : tried) +
           "); failures are kept as the last error only";
  }
  std::string places;
  for (const LogPlace& place : passed_over)
    if (place.said_when_passed_over) places += (places.empty() ? "" : " and ") + place.directory;
  if (places.empty()) return {};
  return places + " cannot be written: the Error log file is " + LogPath();
}

std::string UserLogDirectory() {
  std::optional<std::string> state = platform::UserStateDirectory();
  if (!state) return {};
  std::string base = WithoutTrailingSeparator(*state);
  // A root directory keeps its separator; no other one is added to it.
  if (!base.ends_with(platform::kPathSeparator)) base += platform::kPathSeparator;
  return base + "brivex";
}

std::vector<LogPlace> LogPlaces(const std::string& library_directory) {
  std::vector<LogPlace> places;
  if (std::optional<std::string> named = platform::EnvironmentValue(kLogDirectoryVariable))
    places.push_back({WithoutTrailingSeparator(*named), kLogDirectoryVariable, true, true});
  bool installed = false;
  if (!library_directory.empty()) {
    const std::string beside = WithoutTrailingSeparator(library_directory);
    installed = platform::InstalledDirectory(beside);
    if (!installed) places.push_back({beside, "the library's directory", false, true});
  }
  if (installed) {
    if (std::optional<std::string> system = platform::SystemLogDirectory())
      places.push_back({*system, "the system's log directory", true, false});
  }
  if (std::string user = UserLogDirectory(); !user.empty())
    places.push_back({user, "the user's state directory", true, false});
  return places;
}

LogLocation ChooseLogLocation(const std::string& library_directory, bool create) {
  LogLocation location;
  for (LogPlace& place : LogPlaces(library_directory)) {
    // Only a writer makes directories; one that cannot be made after all (a parent
    // removed meanwhile) passes the writer on to the next place.
    if (CanHoldLog(place) &&
        (!create || !place.made_if_missing || platform::MakeDirectories(place.directory))) {
      location.directory = place.directory;
      return location;
    }
    location.passed_over.push_back(std::move(place));
  }
  return location;
}
