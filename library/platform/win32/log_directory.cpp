#include "platform/log_directory.h"

#include <windows.h>

namespace platform {

const char kPathSeparator = '\\';

std::optional<std::string> EnvironmentValue(const char* name) {
  DWORD size = ::GetEnvironmentVariableA(name, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::string value(size, '\0');
  DWORD length = ::GetEnvironmentVariableA(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

bool DirectoryWritable(const std::string& path) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  // Access rights on Windows are lists, not bits: the one sure test is to create a file.
  std::string probe = path + "\\.brivex_write_probe_" + std::to_string(::GetCurrentProcessId());
  HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_EXISTS;
  ::CloseHandle(file);
  return true;
}

bool FileWritable(const std::string& path) {
  // As for directories, the one sure test is to open it for writing.
  HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

bool PathExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A DLL's own directory decides nothing here: an installer's place (Program Files) is
// not writable by users anyway, and the local application data is the fallback.
bool InstalledDirectory(const std::string&) {
  return false;
}

std::optional<std::string> SystemLogDirectory() {
  return std::nullopt;
}

std::optional<std::string> UserStateDirectory() {
  if (auto local = EnvironmentValue("LOCALAPPDATA")) return local;
  if (auto profile = EnvironmentValue("USERPROFILE")) return *profile + "\\AppData\\Local";
  return std::nullopt;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Each prefix ending before a separator (either kind), then the whole path; a drive
  // ("C:") or a server share fails to be made and is skipped.
  for (size_t end = path.find_first_of("\\/", 1);; end = path.find_first_of("\\/", end + 1)) {
    std::string part = path.substr(0, end);
    if (!::CreateDirectoryA(part.c_str(), nullptr)) {
      DWORD error = ::GetLastError();
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED &&
          error != ERROR_INVALID_NAME && end == std::string::npos)
        return false;
    }
    if (end == std::string::npos) break;
  }
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace platform
