/*
 * Turns the program's arguments into form settings, or into a message that says why there are
 * none. The parser first checks the options against the declared ones, then the MAC and address
 * texts go through their own pattern checks. The settings are handed over only at the very end, so
 * every earlier return leaves them empty, which tells the caller not to start.
 */
#include "settings.h"

#include <QCommandLineParser>
#include <QRegularExpression>

// The pattern is anchored at both ends and wants exactly two digits per byte. Each separator is
// matched on its own, so ':' and '-' may be mixed in one address.
std::optional<std::array<int32_t, 6>> ParseMac(const QString& text) {
  static const QRegularExpression kMac(
      QStringLiteral("^([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})[:-]"
                     "([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2})$"));
  const QRegularExpressionMatch match = kMac.match(text);
  if (!match.hasMatch()) return std::nullopt;
  std::array<int32_t, 6> mac{};
  // Capture 0 is the whole match, so byte i comes from capture i + 1; "C2" is stored as 194.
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
    // The pattern lets through up to 999, so the upper limit is checked here: 255 passes, 256
    // refuses the whole address.
    const int value = match.captured(i + 1).toInt();
    if (value > 255) return std::nullopt;
    // Going through the number drops leading zeros: "016" becomes "16".
    parts[static_cast<size_t>(i)] = QString::number(value);
  }
  return parts;
}

namespace {

// The options QApplication takes for itself (it removes them from the arguments once it
// exists). The parse runs before it, so that --help and a bad option need no display;
// these are known here only so as to be let through, unlisted in the help.
void AddQtOwnOptions(QCommandLineParser& parser) {
  // These must be declared as taking a value. Otherwise "offscreen" in "-platform offscreen" would
  // count as a positional argument and be refused at the end of ParseCommandLine.
  static const char* const kWithValue[] = {"platform",      "platformpluginpath",
                                           "platformtheme", "plugin",
                                           "qmljsdebugger", "qwindowgeometry",
                                           "qwindowicon",   "qwindowtitle",
                                           "session",       "style",
                                           "stylesheet",    "display",
                                           "geometry",      "title",
                                           "icon",          "name",
                                           "visual"};
  // These stand alone; declared with a value, they would swallow the argument that follows.
  static const char* const kFlags[] = {"reverse", "widgetcount", "testability",
                                       "nograb",  "dograb",      "sync"};
  for (const char* name : kWithValue) {
    QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : kFlags) {
    QCommandLineOption option(QString::fromLatin1(name));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine result;
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Exercises Brivex_DLLInterface by hand."));
  // Qt's own options are single-dash words (-platform offscreen).
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  // Not addHelpOption(): its --help-all would list Qt's options through a QApplication.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?")},
                                QStringLiteral("Displays help on commandline options."));
  parser.addOption(help);
  AddQtOwnOptions(parser);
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
  // parse() only reports failure, for instance on an unknown option or a missing value, whereas
  // process() would print the error and end the program itself.
  if (!parser.parse(arguments)) {
    result.message = parser.errorText();
    return result;
  }
  // Tested before the option values, so --help still answers when --mac or --address is malformed.
  // An unknown option has already been refused above.
  if (parser.isSet(help)) {
    // Without a QApplication the parser cannot name the program in its usage line.
    QString text = parser.helpText();
    // Cuts the parser's own usage line but keeps its newline, which then ends the usage line put
    // in front.
    text.remove(0, text.indexOf('\n'));
    result.message = QStringLiteral("Usage: %1 [options]").arg(arguments.value(0)) + text;
    result.helpAsked = true;
    return result;
  }
  // Starts from the defaults; an option that is not given leaves its field as it is.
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
  // Reached only when every check has passed.
  result.settings = settings;
  return result;
}
