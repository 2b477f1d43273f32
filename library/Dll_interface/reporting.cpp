/*
 * Shapes failures into one line of text for the error log, and copies texts into host buffers
 * through a length that is capacity on entry and count on return.
 */
#include "Dll_interface/reporting.h"

#include <cstring>

#include "Globalfunctions/error_log.h"

namespace dll {

std::string Message(std::string_view description, std::string_view name) {
  std::string text;
  // The 3 covers the tab and the two parentheses.
  text.reserve(description.size() + name.size() + 3);
  text.append(description).append("\t(").append(name).append(")");
  return text;
}

void Report(std::string_view description, std::string_view name, const std::string& address) {
  WriteErrorLog(Message(description, name), address);
}

void ReportNullHandle(std::string_view name) {
  Report("Pointer on ethernet communication not valid. ComID = NULL", name, kNoAddress);
}

void CopyText(const std::string& text, char* buffer, int32_t* length) {
  const auto size = static_cast<int64_t>(text.size());
  // For a text of 5 characters, a length of 8 becomes 5, while 3 stays 3 and the copy is cut.
  if (*length >= size) *length = static_cast<int32_t>(size);
  if (*length > 0) std::memcpy(buffer, text.data(), static_cast<size_t>(*length));
}

}  // namespace dll
