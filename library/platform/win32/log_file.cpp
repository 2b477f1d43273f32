#include "platform/log_file.h"

#include <windows.h>

#include <algorithm>

namespace platform {
namespace {

HANDLE Handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

AppendFile::~AppendFile() {
  Close();
}

bool AppendFile::Open(const std::string& path) {
  Close();
  created_ = false;
  // Append-only access: every write lands at the end of the file, even with writers in
  // other processes. The file API writes bytes as given, so CR LF stays CR LF. Others
  // may read, append and delete meanwhile. A reparse point is opened as itself and then
  // refused, as a symbolic link is on Linux.
  HANDLE file =
      ::CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = static_cast<int>(::GetLastError());
    return false;
  }
  created_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(file);
    error_ = ERROR_CANT_ACCESS_FILE;
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool AppendFile::Write(const std::string& bytes) {
  if (handle_ == -1) {
    error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(Handle(handle_), bytes.data() + done, chunk, &written, nullptr)) {
      error_ = static_cast<int>(::GetLastError());
      return false;
    }
    if (written == 0) {
      error_ = ERROR_WRITE_FAULT;
      return false;
    }
    done += written;
  }
  return true;
}

void AppendFile::Close() {
  if (handle_ != -1) ::CloseHandle(Handle(handle_));
  handle_ = -1;
}

std::string FileErrorText(int error) {
  char text[256] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  // The system's texts end with a full stop and CR LF; the log's line has its own end.
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  if (n == 0) return "error " + std::to_string(error);
  return std::string(text, n);
}

}  // namespace platform
