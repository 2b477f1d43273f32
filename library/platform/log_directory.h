// What choosing the log's directory needs from the system: the path separator, the
// environment, whether a directory or a file can be written, whether it holds installed system
// files, the user's and the system's log places, and making a directory with its parents.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The separator that paths of this system are written with.
extern const char kPathSeparator;

// The value of an environment variable; nullopt when it is unset or empty.
std::optional<std::string> EnvironmentValue(const char* name);

// True when `path` is a directory in which this process may create files.
bool DirectoryWritable(const std::string& path);

// True when the existing file at `path` may be written by this process.
bool FileWritable(const std::string& path);

// True when something (file, directory, link) exists at `path`.
bool PathExists(const std::string& path);

// True when `path` lies among the files the system's packages install (on Linux under
// /usr once links are resolved, so /lib too where it links there), where a library keeps
// no files of its own even when it could write there.
bool InstalledDirectory(const std::string& path);

// Where an installed library logs for this process instead of a user's state directory:
// on Linux /var/log/brivex for root; nullopt for other users and on Windows.
std::optional<std::string> SystemLogDirectory();

// Where programs keep the current user's state files: on Linux $XDG_STATE_HOME when it is
// absolute, else ~/.local/state (the home directory from $HOME, else the user database);
// on Windows the user's local application data. nullopt if unknown.
std::optional<std::string> UserStateDirectory();

// Makes `path` and its missing parents, new ones readable by the user only. True when
// `path` is a directory afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace platform
