// What every export shares: the failure message shape and the text copy rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dll {

// The address text of failures that name no module.
inline const std::string kNoAddress = "0";

// "<description>\t(<message name>)"
std::string Message(std::string_view description, std::string_view name);
// Records the failure (last error + log entry). Callers then return false.
void Report(std::string_view description, std::string_view name, const std::string& address);
// Records the null-handle failure of `name`.
void ReportNullHandle(std::string_view name);

// Copies min(*length, text size) characters (none if *length <= 0) into buffer and
// sets *length to that count when the capacity was large enough; never writes a zero.
void CopyText(const std::string& text, char* buffer, int32_t* length);

}  // namespace dll
