// What choosing the log's directory needs from the system: the environment, whether a
// directory can be written, the user's home, and making a directory with its parents.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of an environment variable; nullopt when it is unset or empty.
std::optional<std::string> EnvironmentValue(const char* name);

// True when `path` is a directory in which this process may create files.
bool DirectoryWritable(const std::string& path);

// True when something (file, directory, link) exists at `path`.
bool PathExists(const std::string& path);

// The current user's home directory ($HOME, else the user database); nullopt if unknown.
std::optional<std::string> HomeDirectory();

// Makes `path` and its missing parents, new ones readable by the user only. True when
// `path` is a directory afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace platform
