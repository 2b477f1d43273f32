/*
 * Turns a status and a voltage into text: a status outside the three reads "offline", and 1.23456
 * volts is rounded to "1.235".
 */
#include "cell_events.h"

#include <cstdio>

namespace brivex_gateway {

const char* StatusWord(CellStatus status) {
  switch (status) {
    case CellStatus::Offline:
      return "offline";
    case CellStatus::Online:
      return "online";
    case CellStatus::Error:
      return "error";
  }
  return "offline";
}

std::string VoltsText(double volts) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", volts);
  return text;
}

}  // namespace brivex_gateway
