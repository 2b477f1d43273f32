// The Test_Brivex_DLL program run where there is no display: --help and refused options
// must answer before any window system is needed, with their usual exit statuses.
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

class MainProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void OptionsAreAnsweredWithoutADisplay_data();
  void OptionsAreAnsweredWithoutADisplay();
};

void MainProgramTest::OptionsAreAnsweredWithoutADisplay_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("out");  // the start of standard output; none on failure
  QTest::addColumn<QString>("err");  // the whole of standard error
  const QString usage = QStringLiteral("Usage: %1 [options]\n").arg(CONSOLE_PROGRAM);
  QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << "";
  QTest::newRow("-h among Qt's options")
      << QStringList{"-platform", "xcb", "-h"} << 0 << usage << "";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << ""
                                  << "Unknown option 'bogus'.\n";
  QTest::newRow("bad MAC") << QStringList{"--mac", "00:50"} << 2 << ""
                           << "Invalid --mac value: 00:50\n";
  QTest::newRow("stray argument") << QStringList{"127.0.0.5"} << 2 << ""
                                  << "Unexpected argument: 127.0.0.5\n";
}

void MainProgramTest::OptionsAreAnsweredWithoutADisplay() {
  QFETCH(QStringList, arguments);
  QFETCH(int, status);
  QFETCH(QString, out);
  QFETCH(QString, err);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // No display and no offscreen platform: a QApplication would abort here.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    environment.remove(QString::fromLatin1(name));
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(CONSOLE_PROGRAM), arguments);
  QVERIFY(program.waitForStarted(10000));
  if (!program.waitForFinished(30000)) {
    program.kill();  // this child only
    program.waitForFinished(5000);
    QFAIL("the program did not end");
  }
  const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
  const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), status);
  QCOMPARE(stdErr, err);
  if (status != 0) {
    QCOMPARE(stdOut, QString());
    return;
  }
  QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
  QVERIFY2(stdOut.contains("--mac <xx:xx:xx:xx:xx:xx>"), qPrintable(stdOut));
}

QTEST_GUILESS_MAIN(MainProgramTest)
#include "main_program_test.moc"
