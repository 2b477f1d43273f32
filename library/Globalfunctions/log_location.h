// Where the error log and its lock file lie. Beside the library file whenever that
// directory can be written, which is where users look for it. An installed library (under
// /usr) never writes beside itself, even as root who could: root's log goes to
// /var/log/brivex, every other user's to their state directory, as it does for any library
// directory that cannot be written. BRIVEX_LOG_DIR names the directory outright.
#pragma once

#include <optional>
#include <string>

inline constexpr char kLogFileName[] = "Error_Brivex_DLLInterface.log";
inline constexpr char kLockFileName[] = "LOG_FILE_BRIVEX_DLL.lock";
inline constexpr char kLogDirectoryVariable[] = "BRIVEX_LOG_DIR";

struct LogLocation {
  std::string directory;   // where the log lies, without a trailing separator
  std::string preferred;   // where it would lie if writable: BRIVEX_LOG_DIR or the library's
  bool installed = false;  // preferred is an installed library's directory
  bool Moved() const { return directory != preferred; }
  std::string LogPath() const { return Prefix() + kLogFileName; }
  std::string LockPath() const { return Prefix() + kLockFileName; }
  std::string Prefix() const;  // the directory with one trailing separator
};

// The per-user fallback: "brivex" in the user's state directory ($XDG_STATE_HOME when
// absolute, else ~/.local/state; on Windows the local application data); nullopt when it
// cannot be told.
std::optional<std::string> UserLogDirectory();

// The log's location for a library file in `library_directory` (nullopt when unknown).
// With `create`, the chosen directory is made when missing (a writer); without, nothing
// changes on disk (a reader asking where the log is). Writer and reader name the same
// place, even one that cannot be made (a user without a home). nullopt when there is
// neither BRIVEX_LOG_DIR nor a library directory.
std::optional<LogLocation> ChooseLogLocation(const std::optional<std::string>& library_directory,
                                             bool create);
