// Where the error log and its lock file lie. The places, in order:
//   1. BRIVEX_LOG_DIR, when set (made when missing);
//   2. the library file's directory, unless it holds installed system files (on Linux
//      under /usr: a log there would belong to no package); never made;
//   3. for an installed library run by root, /var/log/brivex (made when missing);
//   4. the user's state directory: "brivex" in $XDG_STATE_HOME (when absolute), else in
//      ~/.local/state; on Windows in the local application data (made when missing).
// The log goes to the first place where it can be written: its file exists and may be
// written, or may be created there (in the directory, or in one that can be made). The
// writer and every reader (`brivex log`, the Python package) ask the same question of the
// same places, so they name the same file. Where no place can be written there is no log.
#pragma once

#include <string>
#include <vector>

inline constexpr char kLogFileName[] = "Error_Brivex_DLLInterface.log";
inline constexpr char kLockFileName[] = "LOG_FILE_BRIVEX_DLL.lock";
inline constexpr char kLogDirectoryVariable[] = "BRIVEX_LOG_DIR";

// One of the places above.
struct LogPlace {
  std::string directory;               // without a trailing separator
  std::string what;                    // how the place is known, for messages
  bool made_if_missing = false;        // the writer makes it (and its parents)
  bool said_when_passed_over = false;  // a place the user looks in first (the variable's,
                                       // the library's own): a log elsewhere is worth a word
};

struct LogLocation {
  std::string directory;              // where the log lies, without a trailing separator;
                                      // empty when no place can be written
  std::vector<LogPlace> passed_over;  // the places before it (all of them without one)
  bool Found() const { return !directory.empty(); }
  std::string LogPath() const { return Prefix() + kLogFileName; }
  std::string LockPath() const { return Prefix() + kLockFileName; }
  std::string Prefix() const;  // the directory with one trailing separator
  // What a user must be told once: where the log went instead of a place they would look
  // in first, or that there is none and which places were tried; empty when nothing is due.
  std::string Notice() const;
};

// The per-user place: "brivex" in the user's state directory; empty when it cannot be told.
std::string UserLogDirectory();

// The places for a library file in `library_directory` (empty when unknown), in order.
std::vector<LogPlace> LogPlaces(const std::string& library_directory);

// The log's location for a library file in `library_directory` (empty when unknown). With
// `create`, the place taken is made when it is missing and may be made (a writer); without,
// nothing changes on disk (a reader asking where the log is or would be).
LogLocation ChooseLogLocation(const std::string& library_directory, bool create);
