// The error log's file: opened for appending for each entry, written, closed. Bytes go to
// the file exactly as given (no line-end translation), each write to the file's end.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();  // Close()
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it when missing; a symbolic link is not
  // followed. False on failure, with Error() telling why.
  bool Open(const std::string& path);
  // True when the last Open made the file (it did not exist before).
  bool Created() const { return created_; }
  // Appends all of `bytes`; false on failure, with Error() telling why.
  bool Write(const std::string& bytes);
  void Close();
  // The system's error number of the last failure.
  int Error() const { return error_; }

 private:
  std::intptr_t handle_ = -1;  // a descriptor on Linux, a HANDLE on Windows
  bool created_ = false;
  int error_ = 0;
};

// The system's text for an error number of AppendFile.
std::string FileErrorText(int error);

}  // namespace platform
