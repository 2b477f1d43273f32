// Test_Brivex_DLL: create the main form, run the message loop until it closes.
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <memory>

#include "MainForm.h"
#include "settings.h"

int main(int argc, char* argv[]) {
  // Before the QApplication, which needs a display: --help and a bad option need none.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine commandLine = ParseCommandLine(arguments);
  if (!commandLine.settings) {
    std::fprintf(commandLine.helpAsked ? stdout : stderr, "%s\n", qPrintable(commandLine.message));
    return commandLine.helpAsked ? 0 : 2;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Test_Brivex_DLL"));
  try {
    TForm1 form1(*commandLine.settings);
    form1.show();
    return QApplication::exec();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QStringLiteral("Test_Brivex_DLL"),
                          QString::fromUtf8(error.what()));
    return 1;
  }
}
