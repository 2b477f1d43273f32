// The console's window without a module: layout, conversion errors, and the callbacks'
// hand-over to the window thread, fed with records made here on a thread of our own.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <thread>

#include "Brivex_DLLInterface.h"
#include "MainForm.h"
#include "conversion.h"
#include "settings.h"

namespace {

// length goes in as the room available, 511 here, and comes back as the length of the text, which
// is then taken by that length.
QString LastError() {
  char text[512];
  int32_t length = sizeof text - 1;
  _Brivex_GetLastError(text, &length);
  return QString::fromLatin1(text, length);
}

// Clicks the button and returns the text of the error box it raised (closing it), or
// an empty text when no box appeared.
QString ClickExpectingErrorBox(QPushButton* button) {
  // A modal box keeps click() from returning, so the box has to be closed from inside its own
  // event loop. The timer set up here does that: it looks for the box every 10 ms, notes its text
  // and ends it.
  QString shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      // A box with another icon yields a text no test expects, so the caller's comparison fails on
      // it as well.
      shown = box->icon() == QMessageBox::Critical ? box->text() : QStringLiteral("(not critical)");
      // Stopped before the box is closed, so no later tick can overwrite the noted text.
      poll.stop();
      box->done(0);
    }
  });
  poll.start(10);
  button->click();  // returns once the box, if any, has been closed
  // Needed when no box appeared: the timer is then still running.
  poll.stop();
  return shown;
}

// Zeroes the whole record, so every received and written flag starts false and a test sets only
// the flags it is about.
RegisterImage EmptyImage() {
  RegisterImage image;
  std::memset(&image, 0, sizeof image);
  return image;
}

}  // namespace

// A function ending in _data fills the table for the test of the same name, which Qt Test then
// runs once per row. The tests build their own windows and share no state.
class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
  void ControlsFollowTheFormTable();
  void CaptionsAndStatusTextsAreNotClipped();
  void NonNumericFieldShowsErrorBoxAndCallsNothing_data();
  void NonNumericFieldShowsErrorBoxAndCallsNothing();
  void StrToIntAcceptsOnlyDecimalInt32_data();
  void StrToIntAcceptsOnlyDecimalInt32();
  void RepetTimeShowsSixSignificantDigitsWithFourDecimals_data();
  void RepetTimeShowsSixSignificantDigitsWithFourDecimals();
  void CommandLineSetsMacAndAddress_data();
  void CommandLineSetsMacAndAddress();
  void MainDataFromAnotherThreadIsShownFromACopy();
  void LTimeRepetRefreshesAtEveryHundredthInputsReply();
  void EventCallbacksWriteStateTextIntoTheirGroup();
};

// Looks up each control by its object name and compares parent, place, size and caption with the
// table. Renaming or moving a control in the window therefore means changing its row here.
void MainFormTest::ControlsFollowTheFormTable() {
  TForm1 form{FormSettings{}};
  QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
  QCOMPARE(form.size(), QSize(692, 348));  // client area of the 700 x 382 window

  struct Control {
    const char* name;
    const char* parent;
    // Relative to the parent. A width of -1 leaves the size unchecked, as for the two labels, of
    // which only the position is fixed.
    QRect geometry;
    const char* caption;  // null: no caption to check
  };
  const Control table[] = {
      {"GroupBox1", "Form1", {0, 8, 401, 313}, "MAINPORT"},
      {"BOpenComMain", "GroupBox1", {24, 24, 75, 25}, "Open Com"},
      {"EAddress1ComMain", "GroupBox1", {112, 24, 33, 21}, "192"},
      {"EAddress2ComMain", "GroupBox1", {152, 24, 33, 21}, "168"},
      {"EAddress3ComMain", "GroupBox1", {192, 24, 33, 21}, "16"},
      {"EAddress4ComMain", "GroupBox1", {232, 24, 33, 21}, "101"},
      {"BCloseComMain", "GroupBox1", {24, 56, 75, 25}, "Close Com"},
      {"BSendRComMain", "GroupBox1", {24, 96, 75, 25}, "Send Read"},
      {"BSendRWComMain", "GroupBox1", {104, 96, 75, 25}, "Send R/W"},
      {"BSendWComMain", "GroupBox1", {24, 128, 75, 25}, "Send Write"},
      {"BSendI2CMain", "GroupBox1", {104, 128, 75, 25}, "Send I2C"},
      {"BStartRepet", "GroupBox1", {24, 192, 75, 25}, "Start Repet"},
      {"BStopRepet", "GroupBox1", {104, 192, 75, 25}, "Stop Repet"},
      {"BSetTimeRepet", "GroupBox1", {24, 224, 75, 25}, "Set Time"},
      {"ETimeRepet", "GroupBox1", {104, 224, 73, 21}, "10"},
      {"LTimeRepet", "GroupBox1", {104, 264, -1, -1}, "0"},
      {"Label1", "GroupBox1", {144, 264, -1, -1}, "[msec]"},
      {"MemoComMain", "GroupBox1", {184, 64, 209, 217}, ""},
      {"SBComMain", "GroupBox1", {2, 292, 397, 19}, nullptr},
      {"GroupBox2", "Form1", {408, 8, 281, 185}, "RS232PORT"},
      {"BOpenComRS232", "GroupBox2", {24, 24, 75, 25}, "Open Com"},
      {"EAddress1ComRS232", "GroupBox2", {112, 24, 33, 21}, "192"},
      {"EAddress2ComRS232", "GroupBox2", {152, 24, 33, 21}, "168"},
      {"EAddress3ComRS232", "GroupBox2", {192, 24, 33, 21}, "16"},
      {"EAddress4ComRS232", "GroupBox2", {232, 24, 33, 21}, "101"},
      {"BCloseComRS232", "GroupBox2", {24, 56, 75, 25}, "Close Com"},
      {"BSendComRS232", "GroupBox2", {24, 96, 75, 25}, "Send"},
      {"MemoComRS232", "GroupBox2", {112, 56, 153, 97}, ""},
      {"SBComRS232", "GroupBox2", {2, 164, 277, 19}, nullptr},
      {"GroupBox3", "Form1", {408, 200, 281, 121}, "GENERAL Functions"},
      {"BScanNetwork", "GroupBox3", {16, 24, 75, 25}, "Scan Network"},
      {"BChangeIPAdd", "GroupBox3", {16, 64, 75, 25}, "Change Add"},
      {"ENewAddress1", "GroupBox3", {104, 64, 33, 21}, "192"},
      {"ENewAddress2", "GroupBox3", {144, 64, 33, 21}, "168"},
      {"ENewAddress3", "GroupBox3", {184, 64, 33, 21}, "16"},
      {"ENewAddress4", "GroupBox3", {224, 64, 33, 21}, "101"},
      {"SBComGeneral", "GroupBox3", {2, 100, 277, 19}, nullptr},
      {"SBForm", "Form1", {0, 326, 692, 22}, nullptr},
  };
  for (const Control& c : table) {
    const QString name = QString::fromLatin1(c.name);
    // findChild searches the whole tree below the window, so a control in the wrong group is still
    // found; the parent check that follows catches it.
    auto* widget = form.findChild<QWidget*>(name);
    QVERIFY2(widget != nullptr, c.name);
    QCOMPARE(widget->parentWidget()->objectName(), QString::fromLatin1(c.parent));
    QCOMPARE(widget->pos(), c.geometry.topLeft());
    if (c.geometry.width() > 0) QCOMPARE(widget->size(), c.geometry.size());
    if (c.caption == nullptr) continue;
    QString caption;
    // qobject_cast gives null for other classes, so only the matching line sets the caption. A
    // control of a class not listed here keeps an empty one.
    if (auto* b = qobject_cast<QPushButton*>(widget)) caption = b->text();
    if (auto* e = qobject_cast<QLineEdit*>(widget)) caption = e->text();
    if (auto* l = qobject_cast<QLabel*>(widget)) caption = l->text();
    if (auto* g = qobject_cast<QGroupBox*>(widget)) caption = g->title();
    if (auto* m = qobject_cast<QPlainTextEdit*>(widget)) caption = m->toPlainText();
    QCOMPARE(caption, QString::fromLatin1(c.caption));
  }

  // Status bars: 150 then 50 (200 on the form's) wide, the last reaching the edge;
  // the connection groups right-align their second panel.
  struct Bar {
    TStatusBar* bar;
    int secondWidth;
    Qt::Alignment secondAlignment;
  };
  // The second width is the bar's width less the first 150 pixels: 397 - 150 = 247, 277 - 150 =
  // 127 and 692 - 150 = 542.
  for (const Bar& b :
       {Bar{form.SBComMain, 247, Qt::AlignRight}, Bar{form.SBComRS232, 127, Qt::AlignRight},
        Bar{form.SBComGeneral, 127, Qt::AlignLeft}, Bar{form.SBForm, 542, Qt::AlignLeft}}) {
    QCOMPARE(b.bar->Panel(0)->geometry(), QRect(0, 0, 150, b.bar->height()));
    QCOMPARE(b.bar->Panel(1)->geometry(), QRect(150, 0, b.secondWidth, b.bar->height()));
    // Only the horizontal part is compared; the panel's vertical alignment is free.
    QCOMPARE(b.bar->Panel(1)->alignment() & Qt::AlignHorizontal_Mask, b.secondAlignment);
    QCOMPARE(b.bar->PanelText(0), QString());
    QCOMPARE(b.bar->PanelText(1), QString());
  }
}

// Measures the texts with the fonts actually in use, so a platform with a wider font fails here
// instead of showing cut-off captions.
void MainFormTest::CaptionsAndStatusTextsAreNotClipped() {
  TForm1 form{FormSettings{}};
  for (auto* button : form.findChildren<QPushButton*>()) {
    // Six pixels are kept for the button's edges: a button 75 wide may hold a caption of at most
    // 69.
    const int needed = button->fontMetrics().horizontalAdvance(button->text()) + 6;
    QVERIFY2(needed <= button->width(), qPrintable(button->objectName()));
  }
  // Checks the second panel, where the states and results are shown. The indent takes room from
  // the text and is added to its width.
  const auto fits = [](TStatusBar* bar, const QString& text) {
    QLabel* panel = bar->Panel(1);
    return panel->fontMetrics().horizontalAdvance(text) + panel->indent() <=
           panel->contentsRect().width();
  };
  // States 0 to 4 have texts of their own; -1 and 5 lie just outside and cover the text for
  // unknown states.
  for (int state = -1; state <= 5; ++state) {
    QVERIFY2(fits(form.SBComMain, StateToText(state)), qPrintable(StateToText(state)));
    QVERIFY2(fits(form.SBComRS232, StateToText(state)), qPrintable(StateToText(state)));
  }
  QVERIFY(fits(form.SBComMain, QStringLiteral("Open failed")));
  QVERIFY(fits(form.SBComRS232, QStringLiteral("Open failed")));
  // The longest results of the general group, with a two-digit module count, as no such scan can
  // be made here.
  for (const char* text : {"ChangeIPAddress success", "ChangeIPAddress failed", "10Module found"})
    QVERIFY2(fits(form.SBComGeneral, QString::fromLatin1(text)), text);
  // A ten-millisecond interval stays clear of the unit beside it.
  const int end = form.LTimeRepet->x() +
                  form.LTimeRepet->fontMetrics().horizontalAdvance(FormatRepetTime(10.0F));
  // By the form table the value starts at x = 104 and the unit at x = 144, so "10.0000" may be at
  // most 40 pixels wide.
  QVERIFY(end <= form.Label1->x());
}

// Each row names a button, one edit it reads, a bad text for that edit, and the status bar that
// must stay empty after the click.
void MainFormTest::NonNumericFieldShowsErrorBoxAndCallsNothing_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("edit");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("statusBar");
  QTest::newRow("Set Time") << "BSetTimeRepet"
                            << "ETimeRepet"
                            << "abc"
                            << "SBComMain";
  QTest::newRow("Open Com main") << "BOpenComMain"
                                 << "EAddress3ComMain"
                                 << "1x"
                                 << "SBComMain";
  // An empty field counts as a conversion error too, not as zero; the message then quotes an empty
  // text.
  QTest::newRow("Open Com RS-232") << "BOpenComRS232"
                                   << "EAddress1ComRS232"
                                   << ""
                                   << "SBComRS232";
  // The bad part is the last of the four, so a handler that acted before converting the whole
  // address would be caught.
  QTest::newRow("Change Add") << "BChangeIPAdd"
                              << "ENewAddress4"
                              << "10.5"
                              << "SBComGeneral";
}

// The handler must convert its fields before it calls the library. The proof is indirect: a known
// last error is planted, and it must still be there after the click.
void MainFormTest::NonNumericFieldShowsErrorBoxAndCallsNothing() {
  QFETCH(QString, button);
  QFETCH(QString, edit);
  QFETCH(QString, text);
  QFETCH(QString, statusBar);
  FormSettings settings;
  // Were the address read wrongly, the library would refuse this MAC before any
  // traffic, and an open would test a loopback address only.
  settings.ChangeMac = {-1, 0, 0, 0, 0, 0};
  settings.ModuleAddress = {"127", "0", "0", "1"};
  TForm1 form{settings};
  // Makes the new address a loopback one as well, should the handler get as far as using it.
  form.ENewAddress1->setText("127");
  form.findChild<QLineEdit*>(edit)->setText(text);

  _Brivex_Read_TYPE(nullptr);  // a last error that any call of the handler would replace
  const QString before = LastError();
  // Makes sure the planted error is really in place; otherwise the later comparison would prove
  // nothing.
  QVERIFY(before.endsWith("(Brivex_Read_TYPE)"));

  const QString shown = ClickExpectingErrorBox(form.findChild<QPushButton*>(button));
  QCOMPARE(shown, QStringLiteral("'%1' is not a valid integer value").arg(text));
  // An unchanged last error shows that the handler stopped at the conversion.
  QCOMPARE(LastError(), before);
  QCOMPARE(form.findChild<TStatusBar*>(statusBar)->PanelText(1), QString());
  QVERIFY(form.MainConnection() == nullptr);
  QVERIFY(form.RS232Connection() == nullptr);
}

// The rows sit on both edges of the range: 2147483647 passes and 2147483648 fails, and likewise at
// the negative end. In refused rows the value column is only a filler that is not compared.
void MainFormTest::StrToIntAcceptsOnlyDecimalInt32_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<int>("value");
  QTest::newRow("zero") << "0" << true << 0;
  QTest::newRow("signed") << "-5" << true << -5;
  QTest::newRow("plus") << "+7" << true << 7;
  QTest::newRow("leading zeros") << "007" << true << 7;
  QTest::newRow("max") << "2147483647" << true << 2147483647;
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would not give an int.
  QTest::newRow("min") << "-2147483648" << true << int(-2147483647 - 1);
  QTest::newRow("above max") << "2147483648" << false << 0;
  QTest::newRow("below min") << "-2147483649" << false << 0;
  QTest::newRow("huge") << "99999999999999999999999" << false << 0;
  QTest::newRow("empty") << "" << false << 0;
  QTest::newRow("sign only") << "-" << false << 0;
  QTest::newRow("letters") << "abc" << false << 0;
  QTest::newRow("trailing text") << "12a" << false << 0;
  QTest::newRow("space") << " 12" << false << 0;
  QTest::newRow("hexadecimal") << "0x10" << false << 0;
  // Unicode classes this character as a digit, so a check for digits in general would let it
  // through; only 0 to 9 may pass.
  QTest::newRow("non-ASCII digit") << QString::fromUtf8("\u0661") << false << 0;
}

// Accepted texts are compared by value. Refused ones must throw ConversionError, whose message
// quotes the text exactly as it was entered; the window shows the same wording in its error box.
void MainFormTest::StrToIntAcceptsOnlyDecimalInt32() {
  QFETCH(QString, text);
  QFETCH(bool, valid);
  QFETCH(int, value);
  if (valid) {
    QCOMPARE(StrToInt(text), value);
    return;
  }
  try {
    StrToInt(text);
    QFAIL("no conversion error");
  } catch (const ConversionError& error) {
    QCOMPARE(QString::fromUtf8(error.what()),
             QStringLiteral("'%1' is not a valid integer value").arg(text));
  }
}

void MainFormTest::RepetTimeShowsSixSignificantDigitsWithFourDecimals_data() {
  QTest::addColumn<float>("milliseconds");
  QTest::addColumn<QString>("shown");
  QTest::newRow("ten") << 10.0F << "10.0000";
  QTest::newRow("zero") << 0.0F << "0.0000";
  // Tells the two roundings apart: six digits give 123.456, shown as "123.4560", while rounding
  // straight to four decimals would give "123.4565".
  QTest::newRow("rounded once to six digits") << 123.45649F << "123.4560";
  QTest::newRow("four digits before the point") << 1234.5678F << "1234.5700";
  QTest::newRow("small") << 9.87654321F << "9.8765";
  QTest::newRow("tiny") << 0.000123456F << "0.0001";
}

void MainFormTest::RepetTimeShowsSixSignificantDigitsWithFourDecimals() {
  QFETCH(float, milliseconds);
  QFETCH(QString, shown);
  // The rows are written with a point, which is replaced by the system's decimal sign so that the
  // test holds in any locale.
  QCOMPARE(FormatRepetTime(milliseconds),
           QString(shown).replace('.', QLocale::system().decimalPoint()));
}

// The MAC is typed in hexadecimal and expected in decimal: the default 0,80,194,18,52,86 stands
// for 00:50:C2:12:34:56. Refused rows leave both expectations empty, as the test returns before it
// reads them.
void MainFormTest::CommandLineSetsMacAndAddress_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<QString>("mac");      // as six decimal values joined by ','
  QTest::addColumn<QString>("address");  // as the four edits show it
  QTest::newRow("defaults") << QStringList{} << true << "0,80,194,18,52,86"
                            << "192.168.16.101";
  // Hyphens as well as colons may separate the bytes, and upper and lower case may be mixed.
  QTest::newRow("both") << QStringList{"--mac", "0a-0B-0c-0d-0e-FF", "--address", "127.0.0.5"}
                        << true << "10,11,12,13,14,255"
                        << "127.0.0.5";
  QTest::newRow("short MAC") << QStringList{"--mac", "00:50:C2:12:34"} << false << ""
                             << "";
  QTest::newRow("MAC not hexadecimal") << QStringList{"--mac", "00:50:C2:12:34:G6"} << false << ""
                                       << "";
  QTest::newRow("address above 255") << QStringList{"--address", "127.0.0.256"} << false << ""
                                     << "";
  QTest::newRow("three parts") << QStringList{"--address", "127.0.1"} << false << ""
                               << "";
  QTest::newRow("stray argument") << QStringList{"127.0.0.5"} << false << ""
                                  << "";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << false << ""
                                  << "";
  // Parsed before QApplication takes its own options out: they must pass.
  QTest::newRow("Qt's own options") << QStringList{"-platform",     "offscreen", "-reverse",
                                                   "-style=Fusion", "--address", "127.0.0.5"}
                                    << true << "0,80,194,18,52,86"
                                    << "127.0.0.5";
}

void MainFormTest::CommandLineSetsMacAndAddress() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, accepted);
  QFETCH(QString, mac);
  QFETCH(QString, address);
  // The rows hold only what follows the program name, which the parser expects as the first
  // argument.
  arguments.prepend("Test_Brivex_DLL");
  const CommandLine commandLine = ParseCommandLine(arguments);
  // Refused arguments are reported by absent settings, so nothing may be read from them before
  // this check has passed.
  QCOMPARE(commandLine.settings.has_value(), accepted);
  if (!accepted) {
    // A refusal must come with a message to show to the user.
    QVERIFY(!commandLine.message.isEmpty());
    return;
  }
  QStringList macValues;
  for (int32_t v : commandLine.settings->ChangeMac) macValues << QString::number(v);
  QCOMPARE(macValues.join(','), mac);
  // Goes on to the window itself, since the parsed address has to arrive in the edits of both
  // connection groups.
  TForm1 form{*commandLine.settings};
  const QStringList mainEdits{form.EAddress1ComMain->text(), form.EAddress2ComMain->text(),
                              form.EAddress3ComMain->text(), form.EAddress4ComMain->text()};
  const QStringList rs232Edits{form.EAddress1ComRS232->text(), form.EAddress2ComRS232->text(),
                               form.EAddress3ComRS232->text(), form.EAddress4ComRS232->text()};
  QCOMPARE(mainEdits.join('.'), address);
  QCOMPARE(rs232Edits.join('.'), address);
}

void MainFormTest::MainDataFromAnotherThreadIsShownFromACopy() {
  TForm1 form{FormSettings{}};
  // Plays the part of the library's event thread. The record lives on this thread's stack, so it
  // no longer exists when the window shows it; only a copy taken inside the callback can still be
  // right.
  std::thread eventThread([&form] {
    RegisterImage image = EmptyImage();
    image.IPADDRESS[0] = 192;
    image.IPADDRESS[1] = 168;
    image.IPADDRESS[2] = 16;
    image.IPADDRESS[3] = 101;
    image.IPADDRESSReceived = true;
    image.TCPTIMEOUT = 30;
    image.TCPTIMEOUTReceived = true;
    image.TCPTIMEOUTWritten = true;
    image.OUTPUTSReceived = true;  // shown nowhere
    // The first argument is the window the callback should update, passed as a plain pointer
    // because the callback is a static function.
    TForm1::DataReceivedMain(&form, &image, nullptr);
    // The next reply rewrites the record before the window gets to the first one.
    image = EmptyImage();
    image.TCPTIMEOUTWritten = true;
    TForm1::DataReceivedMain(&form, &image, nullptr);
  });
  // Both callbacks have returned after this, while no window event has been processed yet, so the
  // next check sees the memo before the hand-over.
  eventThread.join();
  QCOMPARE(form.MemoComMain->toPlainText(), QString());  // nothing touched from that thread
  // The first reply gives three lines and the second one more. A window that read the shared
  // record late would lose the address and the value 30.
  QTRY_COMPARE_WITH_TIMEOUT(form.MemoComMain->toPlainText(),
                            QStringLiteral("IPADDRESS = 192.168.16.101\nTCPTIMEOUT = 30\n"
                                           "TCPTIMEOUT Written\nTCPTIMEOUT Written"),
                            5000);
}

// The count and the time of the last inputs reply live in the window, so they carry on from one
// deliver() to the next. Replies 1 to 99 leave the label alone, 100 changes it, 101 to 199 leave
// it again, and 200 changes it once more.
void MainFormTest::LTimeRepetRefreshesAtEveryHundredthInputsReply() {
  TForm1 form{FormSettings{}};
  RegisterImage inputs = EmptyImage();
  inputs.INPUTSReceived = true;
  // Sends the given number of inputs replies from a new thread and sleeps only before the last. It
  // returns after the window has processed what they queued, so the label can be read at once.
  const auto deliver = [&](int replies, std::chrono::milliseconds gapBeforeLast) {
    std::thread eventThread([&] {
      for (int i = 0; i < replies; ++i) {
        // The gap is the interval under test, not a wait for anything.
        if (i == replies - 1) std::this_thread::sleep_for(gapBeforeLast);
        TForm1::DataReceivedMain(&form, &inputs, nullptr);
      }
    });
    eventThread.join();
    QCoreApplication::processEvents();
  };

  // Stops one reply short of the refresh, so the label must still show its initial text.
  deliver(99, std::chrono::milliseconds(0));
  QCOMPARE(form.LTimeRepet->text(), QStringLiteral("0"));
  // The hundredth reply shows the gap before it, not an average over the hundred.
  deliver(1, std::chrono::milliseconds(40));
  const QLocale locale = QLocale::system();
  bool ok = false;
  const double first = locale.toDouble(form.LTimeRepet->text(), &ok);
  QVERIFY2(ok, qPrintable(form.LTimeRepet->text()));
  // sleep_for never returns early, so 40 ms is a firm lower bound, while the upper one leaves room
  // for a slow machine. An average over the hundred replies would be near 40 / 100 = 0.4 ms and
  // fail.
  QVERIFY2(first >= 40.0 && first < 5000.0, qPrintable(form.LTimeRepet->text()));
  // Whatever the measured value, four digits must follow the decimal sign.
  QCOMPARE(form.LTimeRepet->text().section(locale.decimalPoint(), 1).size(), 4);

  deliver(99, std::chrono::milliseconds(0));
  // The value read from the label is formatted again, so an unchanged label gives the same text.
  QCOMPARE(form.LTimeRepet->text(), FormatRepetTime(static_cast<float>(first)));
  // Replies without inputs do not count.
  RegisterImage other = EmptyImage();
  // Sent after 199 inputs replies: were it counted, it would be number 200 and refresh the label
  // too early.
  other.TCPTIMEOUTReceived = true;
  TForm1::DataReceivedMain(&form, &other, nullptr);
  QCoreApplication::processEvents();
  QCOMPARE(form.LTimeRepet->text(), FormatRepetTime(static_cast<float>(first)));
  // The real two-hundredth reply. Its longer gap tells the new value from the one left by the
  // first refresh.
  deliver(1, std::chrono::milliseconds(80));
  const double second = locale.toDouble(form.LTimeRepet->text(), &ok);
  QVERIFY(ok);
  QVERIFY2(second >= 80.0 && second < 5000.0, qPrintable(form.LTimeRepet->text()));
}

// The state callbacks also run on a foreign thread, so each text is awaited through the event
// loop, and the other group's panel is checked for staying as it was.
void MainFormTest::EventCallbacksWriteStateTextIntoTheirGroup() {
  TForm1 form{FormSettings{}};
  const std::pair<int32_t, const char*> states[] = {
      {0, "Connection Closed"},  {1, "Connection Opened"},  {2, "Connection Error"},
      {3, "Connection Opening"}, {4, "Connection Closing"}, {5, "State Unknown"},
      {-1, "State Unknown"}};
  for (const auto& [state, text] : states) {
    // The thread is joined within the statement, so the callback has returned before the wait
    // starts. state = state makes a copy, since before C++20 a lambda cannot capture a structured
    // binding directly.
    std::thread([&form, state = state] { TForm1::ComEventMain(&form, state, nullptr); }).join();
    QTRY_COMPARE_WITH_TIMEOUT(form.SBComMain->PanelText(1), QString::fromLatin1(text), 5000);
    QCOMPARE(form.SBComRS232->PanelText(1), QString());
  }
  std::thread([&form] { TForm1::ComEventRS232(&form, 1, nullptr); }).join();
  QTRY_COMPARE_WITH_TIMEOUT(form.SBComRS232->PanelText(1), QStringLiteral("Connection Opened"),
                            5000);
  // The main group still shows the text of the last row, -1, so the RS-232 event did not reach it.
  QCOMPARE(form.SBComMain->PanelText(1), QStringLiteral("State Unknown"));
  QCOMPARE(form.SBComMain->PanelText(0), QString());
}

QTEST_MAIN(MainFormTest)
#include "main_form_test.moc"
