// What a tester may set without rebuilding: the module the "Change Add" button
// addresses, and the address first shown in the connection groups.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

struct FormSettings {
  // The simulated module's MAC address, so that the console works against brivex-sim as is.
  std::array<int32_t, 6> ChangeMac{0x00, 0x50, 0xC2, 0x12, 0x34, 0x56};
  std::array<QString, 4> ModuleAddress{QStringLiteral("192"), QStringLiteral("168"),
                                       QStringLiteral("16"), QStringLiteral("101")};
};

// Six byte values in hexadecimal, separated by ':' or '-' (00:50:C2:12:34:56).
std::optional<std::array<int32_t, 6>> ParseMac(const QString& text);
// Four decimal values 0 to 255 separated by '.'; kept as the texts the edits show.
std::optional<std::array<QString, 4>> ParseAddress(const QString& text);

struct CommandLine {
  std::optional<FormSettings> settings;  // empty: do not start, print message
  QString message;                       // the help text, or why the arguments were refused
  bool helpAsked = false;
};

// Reads --mac and --address from the program's arguments (the first is the program).
// Needs no QApplication; Qt's own options (-platform and the like) are let through.
CommandLine ParseCommandLine(const QStringList& arguments);
