// From the tool's register and write items to the library's marking exports.
#pragma once

#include "Brivex_DLLInterface.h"
#include "registers.h"

namespace brivex_cli {

bool MarkRead(RegisterRef ref, ComID id);
// Only VOLTAGE, WARNINGS, INPUTS and INPUTVOLTAGEVALUE can be polled.
bool MarkRepetitive(RegisterRef ref, ComID id);
bool MarkWrite(const WriteItem& item, ComID id);

}  // namespace brivex_cli
