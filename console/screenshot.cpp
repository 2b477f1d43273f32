// console_screenshot: shows the console under a real display, optionally drives it
// against a module (open both groups, "Send Read", RS-232 "Send", "Start Repet"), and
// saves what the screen shows of the window to a PNG file. Used for the documentation.
//
//   console_screenshot OUTPUT.png [--address a.b.c.d] [--with-module]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "MainForm.h"
#include "settings.h"

namespace {

// Runs the event loop until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    // Serve events for a short slice, then look again.
    QEventLoop slice;
    QTimer::singleShot(20, &slice, &QEventLoop::quit);
    slice.exec();
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QStringList arguments = QApplication::arguments();
  if (arguments.size() < 2) {
    std::fprintf(stderr,
                 "usage: console_screenshot OUTPUT.png [--address a.b.c.d] [--with-module]\n");
    return 2;
  }
  const QString output = arguments.takeAt(1);
  const bool withModule = arguments.removeAll(QStringLiteral("--with-module")) > 0;
  const CommandLine commandLine = ParseCommandLine(arguments);
  if (!commandLine.settings) {
    std::fprintf(stderr, "%s\n", qPrintable(commandLine.message));
    return 2;
  }
  TForm1 form(*commandLine.settings);
  form.show();
  if (!WaitFor([&] { return form.isVisible(); }, 5000)) return 1;

  if (withModule) {
    const auto expect = [](bool ok, const char* what) {
      if (!ok) std::fprintf(stderr, "console_screenshot: %s did not happen\n", what);
      return ok;
    };
    const QString opened = QStringLiteral("Connection Opened");
    form.BOpenComMain->click();
    form.BOpenComRS232->click();
    if (!expect(WaitFor([&] { return form.SBComMain->PanelText(1) == opened; }, 10000),
                "main port open") ||
        !expect(WaitFor([&] { return form.SBComRS232->PanelText(1) == opened; }, 10000),
                "RS-232 open"))
      return 1;
    form.BSendRComMain->click();
    if (!expect(WaitFor([&] { return form.MemoComMain->toPlainText().contains("TCPTIMEOUT = "); },
                        10000),
                "Send Read reply"))
      return 1;
    form.BSendComRS232->click();
    if (!expect(WaitFor([&] { return !form.MemoComRS232->toPlainText().isEmpty(); }, 10000),
                "RS-232 echo"))
      return 1;
    form.BSetTimeRepet->click();  // the 10 ms in the edit
    form.BStartRepet->click();
    if (!expect(WaitFor([&] { return form.LTimeRepet->text() != QStringLiteral("0"); }, 60000),
                "LTimeRepet refresh"))
      return 1;
  }
  QApplication::processEvents();
  const QPixmap shot = form.screen()->grabWindow(form.winId());
  if (shot.isNull() || !shot.save(output)) {
    std::fprintf(stderr, "console_screenshot: could not save %s\n", qPrintable(output));
    return 1;
  }
  return 0;
}
