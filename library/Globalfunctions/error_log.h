// The single failure sink: every failure of the library ends here.
#pragma once

#include <string>

// Makes `text` the last error and appends an entry to "Error_Brivex_DLLInterface.log"
// where log_location.h places it. `address` is the module's dotted address, or "0" for none.
// Callable from any thread; never throws; never blocks for more than about 500 ms.
void WriteErrorLog(const std::string& text, const std::string& address);

// Makes `text` the last error without an entry: for a fault whose entries are being
// summed up (fault_log.h).
void SetLastErrorText(const std::string& text);

// A copy of the last error text ("No Error" until the first failure).
std::string LastErrorText();
