// The console's window against a simulated module: brivex-sim runs as a child process
// on a free 127.a.b.c address, and the buttons are clicked as a tester would.
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

#include "MainForm.h"

namespace {

// Bounds the simulator's start-up and the waits for replies and state texts. These waits end as
// soon as their condition holds, so the full ten seconds pass only on a failure.
constexpr int kEventTimeoutMs = 10000;

QString RandomLoopbackAddress() {
  auto* random = QRandomGenerator::global();
  return QStringLiteral("127.%1.%2.%3")
      .arg(random->bounded(1, 255))
      .arg(random->bounded(0, 256))
      .arg(random->bounded(2, 255));
}

// brivex-sim on a loopback address of its own, stopped by its pid when destroyed.
class SimulatorProcess {
 public:
  // Tries a few addresses in case one is taken; null when none comes up.
  static std::unique_ptr<SimulatorProcess> Start() {
    // A failed attempt is destroyed at the end of its round, which stops its process before the
    // next address is tried.
    for (int attempt = 0; attempt < 10; ++attempt) {
      // The constructor is private, so std::make_unique could not call it.
      auto sim = std::unique_ptr<SimulatorProcess>(new SimulatorProcess(RandomLoopbackAddress()));
      if (sim->WaitReady()) return sim;
    }
    return nullptr;
  }
  ~SimulatorProcess() {
    process_.terminate();  // SIGTERM to this child only
    // False means a time-out, but also a process that had already ended; in that case kill() finds
    // nothing to act on.
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  const QString& address() const { return address_; }
  QStringList addressParts() const { return address_.split('.'); }

 private:
  explicit SimulatorProcess(QString address) : address_(std::move(address)) {
    // With both streams merged, readAll() in WaitReady sees the ready line whichever stream it is
    // printed to.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // start() does not report a failed launch here; WaitReady notices it from the process state.
    process_.start(QStringLiteral(BRIVEX_SIM_PROGRAM), {QStringLiteral("--address"), address_});
  }
  bool WaitReady() {
    const QByteArray expected = "ready " + address_.toLatin1();
    QElapsedTimer timer;
    timer.start();
    QByteArray output;
    while (timer.elapsed() < kEventTimeoutMs && process_.state() != QProcess::NotRunning) {
      // A line may arrive in pieces, so the output is accumulated and split again after each wait.
      if (process_.waitForReadyRead(500)) output += process_.readAll();
      if (output.split('\n').contains(expected)) return true;
    }
    return false;
  }

  QString address_;
  QProcess process_;
};

// Needs at least four parts, as split('.') gives for a dotted address; a shorter list would be
// indexed past its end.
FormSettings SettingsFor(const QStringList& address) {
  FormSettings settings;
  for (int i = 0; i < 4; ++i) settings.ModuleAddress[static_cast<size_t>(i)] = address[i];
  return settings;
}

}  // namespace

// Qt Test calls init() before and cleanup() after each test function, so no test inherits a
// connection, memo text or register value from another.
class MainFormModuleTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void OpenFailsWhereNoModuleAnswers();
  void MainPortShowsStatesAndReplies();
  void RS232SendShowsTheEcho();
  void StartRepetShowsTheIntervalAtTheHundredthReply();

 private:
  std::unique_ptr<SimulatorProcess> sim_;
  std::unique_ptr<TForm1> form_;
};

// The simulator must be ready first, because the window takes its address from it. A failed check
// here makes Qt Test skip the test function.
void MainFormModuleTest::init() {
  sim_ = SimulatorProcess::Start();
  QVERIFY2(sim_ != nullptr, "brivex-sim did not start");
  form_ = std::make_unique<TForm1>(SettingsFor(sim_->addressParts()));
}

void MainFormModuleTest::cleanup() {
  form_.reset();  // closes what is still open before the module goes
  sim_.reset();
}

void MainFormModuleTest::OpenFailsWhereNoModuleAnswers() {
  // The simulator listens on a loopback address too, so a draw that hits it is repeated.
  QString silent = RandomLoopbackAddress();
  while (silent == sim_->address()) silent = RandomLoopbackAddress();
  // A window of its own, since form_ is set to the address where the simulator does answer.
  TForm1 form{SettingsFor(silent.split('.'))};
  form.BOpenComMain->click();  // returns after the opening test has waited in vain
  QCOMPARE(form.SBComMain->PanelText(1), QStringLiteral("Open failed"));
  QVERIFY(form.MainConnection() == nullptr);
  form.BOpenComRS232->click();
  QCOMPARE(form.SBComRS232->PanelText(1), QStringLiteral("Open failed"));
  QVERIFY(form.RS232Connection() == nullptr);
  // Closing a group that holds no connection shows nothing new.
  form.BCloseComMain->click();
  form.BCloseComRS232->click();
  // Delivers whatever the close clicks may have queued; without it an unwanted status text would
  // appear only after the checks.
  QCoreApplication::processEvents();
  QCOMPARE(form.SBComMain->PanelText(1), QStringLiteral("Open failed"));
  QCOMPARE(form.SBComRS232->PanelText(1), QStringLiteral("Open failed"));
}

// Follows TCPTIMEOUT through the module: read whatever it holds, write and read back 50, then
// write 30 together with a read and read that back.
void MainFormModuleTest::MainPortShowsStatesAndReplies() {
  TForm1& form = *form_;
  const QString opened = QStringLiteral("Connection Opened");
  form.BOpenComMain->click();
  QVERIFY(form.MainConnection() != nullptr);
  // The state text reaches the panel through the window's event loop, which the QTRY macros keep
  // running while they wait; a plain QCOMPARE could come too early.
  QTRY_COMPARE_WITH_TIMEOUT(form.SBComMain->PanelText(1), opened, kEventTimeoutMs);
  QCOMPARE(form.SBComRS232->PanelText(1), QString());

  const auto memo = [&form] { return form.MemoComMain->toPlainText(); };
  form.BSendRComMain->click();
  // The initial time-out is left open as \d+. The address is escaped because its dots would match
  // any character, and the anchors refuse extra memo lines.
  const QRegularExpression firstRead(QStringLiteral("^IPADDRESS = %1\nTCPTIMEOUT = \\d+$")
                                         .arg(QRegularExpression::escape(sim_->address())));
  QTRY_VERIFY_WITH_TIMEOUT(firstRead.match(memo()).hasMatch(), kEventTimeoutMs);

  form.MemoComMain->clear();
  form.BSendWComMain->click();
  QTRY_COMPARE_WITH_TIMEOUT(memo(), QStringLiteral("TCPTIMEOUT Written"), kEventTimeoutMs);
  // The memo is not cleared first, so the expected text also proves that replies are appended
  // below the earlier line.
  form.BSendRComMain->click();
  QTRY_COMPARE_WITH_TIMEOUT(
      memo(),
      QStringLiteral("TCPTIMEOUT Written\nIPADDRESS = %1\nTCPTIMEOUT = 50").arg(sim_->address()),
      kEventTimeoutMs);

  form.MemoComMain->clear();
  form.BSendRWComMain->click();
  QTRY_COMPARE_WITH_TIMEOUT(
      memo(), QStringLiteral("IPADDRESS = %1\nTCPTIMEOUT Written").arg(sim_->address()),
      kEventTimeoutMs);
  form.MemoComMain->clear();
  form.BSendRComMain->click();
  // Reading 30 instead of the earlier 50 shows that the combined request's write reached the
  // module.
  QTRY_COMPARE_WITH_TIMEOUT(memo(),
                            QStringLiteral("IPADDRESS = %1\nTCPTIMEOUT = 30").arg(sim_->address()),
                            kEventTimeoutMs);

  form.BCloseComMain->click();
  // The connection is gone when click() returns, while the closing text still has to pass through
  // the event loop.
  QVERIFY(form.MainConnection() == nullptr);
  QTRY_COMPARE_WITH_TIMEOUT(form.SBComMain->PanelText(1), QStringLiteral("Connection Closed"),
                            kEventTimeoutMs);
}

void MainFormModuleTest::RS232SendShowsTheEcho() {
  TForm1& form = *form_;
  form.BOpenComRS232->click();
  QVERIFY(form.RS232Connection() != nullptr);
  QTRY_COMPARE_WITH_TIMEOUT(form.SBComRS232->PanelText(1), QStringLiteral("Connection Opened"),
                            kEventTimeoutMs);
  form.BSendComRS232->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.MemoComRS232->toPlainText(), QStringLiteral("1234"),
                            kEventTimeoutMs);
  // The echo must stay in its own group and leave the main port's memo empty.
  QCOMPARE(form.MemoComMain->toPlainText(), QString());
  form.BCloseComRS232->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.SBComRS232->PanelText(1), QStringLiteral("Connection Closed"),
                            kEventTimeoutMs);
  QCOMPARE(form.SBComMain->PanelText(1), QString());
}

void MainFormModuleTest::StartRepetShowsTheIntervalAtTheHundredthReply() {
  TForm1& form = *form_;
  form.BOpenComMain->click();
  QTRY_COMPARE_WITH_TIMEOUT(form.SBComMain->PanelText(1), QStringLiteral("Connection Opened"),
                            kEventTimeoutMs);
  // The period is set before polling starts, so the whole run uses 20 ms and a hundred replies
  // take about 100 x 20 = 2000 ms.
  form.ETimeRepet->setText(QStringLiteral("20"));
  form.BSetTimeRepet->click();
  // Started before the click, so the measured time cannot miss the first cycles.
  QElapsedTimer sinceStart;
  sinceStart.start();
  form.BStartRepet->click();
  QTRY_VERIFY_WITH_TIMEOUT(form.LTimeRepet->text() != QStringLiteral("0"), 60000);
  // A hundred replies at one per 20 ms period cannot come much sooner than this.
  QVERIFY2(sinceStart.elapsed() >= 1500, qPrintable(QString::number(sinceStart.elapsed())));
  // The label is written with the system's decimal point, so it is parsed with the same locale.
  bool ok = false;
  // The label shows a single gap between replies, which a busy machine can stretch, hence the wide
  // range.
  const double shown = QLocale::system().toDouble(form.LTimeRepet->text(), &ok);
  QVERIFY2(ok && shown > 0.0 && shown < 2000.0, qPrintable(form.LTimeRepet->text()));
  QCOMPARE(form.MemoComMain->toPlainText(), QString());  // inputs replies add no line
  form.BStopRepet->click();
}

QTEST_MAIN(MainFormModuleTest)
#include "main_form_module_test.moc"
