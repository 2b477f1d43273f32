#include "settings.h"

#include <QCommandLineParser>
#include <QRegularExpression>

std::optional<std::array<int32_t, 6>> ParseMac(const QString& text) {
  static const QRegularExpression kMac(
      QStringLiteral("^([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})[:-]"
                     "([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})$"));
  const QRegularExpressionMatch match = kMac.match(text);
  if (!match.hasMatch()) return std::nullopt;
  std::array<int32_t, 6> mac{};
  for (int i = 0; i < 6; ++i)
    mac[static_cast<size_t>(i)] = match.captured(i + 1).toInt(nullptr, 16);
  return mac;
}

std::optional<std::array<QString, 4>> ParseAddress(const QString& text) {
  static const QRegularExpression kAddress(
      QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
  const QRegularExpressionMatch match = kAddress.match(text);
  if (!match.hasMatch()) return std::nullopt;
  std::array<QString, 4> parts;
  for (int i = 0; i < 4; ++i) {
    const int value = match.captured(i + 1).toInt();
    if (value > 255) return std::nullopt;
    parts[static_cast<size_t>(i)] = QString::number(value);
  }
  return parts;
}

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine result;
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Exercises Brivex_DLLInterface by hand."));
  parser.addHelpOption();
  const QCommandLineOption mac(QStringLiteral("mac"),
                               QStringLiteral("MAC address of the module that \"Change Add\" "
                                              "addresses (default 00:50:C2:12:34:56)."),
                               QStringLiteral("xx:xx:xx:xx:xx:xx"));
  const QCommandLineOption address(
      QStringLiteral("address"),
      QStringLiteral("Module address first shown in the MAINPORT and RS232PORT groups "
                     "(default 192.168.16.101)."),
      QStringLiteral("a.b.c.d"));
  parser.addOption(mac);
  parser.addOption(address);
  if (!parser.parse(arguments)) {
    result.message = parser.errorText();
    return result;
  }
  if (parser.isSet(QStringLiteral("help"))) {
    result.message = parser.helpText();
    result.helpAsked = true;
    return result;
  }
  FormSettings settings;
  if (parser.isSet(mac)) {
    const auto value = ParseMac(parser.value(mac));
    if (!value) {
      result.message = QStringLiteral("Invalid --mac value: %1").arg(parser.value(mac));
      return result;
    }
    settings.ChangeMac = *value;
  }
  if (parser.isSet(address)) {
    const auto value = ParseAddress(parser.value(address));
    if (!value) {
      result.message = QStringLiteral("Invalid --address value: %1").arg(parser.value(address));
      return result;
    }
    settings.ModuleAddress = *value;
  }
  if (!parser.positionalArguments().isEmpty()) {
    result.message =
        QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first());
    return result;
  }
  result.settings = settings;
  return result;
}
