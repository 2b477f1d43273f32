/*
 * Builds a fixed-size test window and ties its buttons to calls into the Brivex library. A click
 * runs a handler, which reads the edits it needs and calls the library with the ID of the main or
 * the RS232 connection. Replies and state changes come back through static callbacks that get the
 * form as their context; they copy what they need and queue the display work to the window's
 * thread, so that widgets are touched only there. The time between inputs replies is measured in
 * the callback, with InputsHandledCounter carrying the end of one reply's handling to the next.
 */
#include "MainForm.h"

#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "conversion.h"

namespace {

// The request data that the fixed buttons send.
constexpr uint8_t kRS232TestData[4] = {'1', '2', '3', '4'};
constexpr uint8_t kI2CRequestData[4] = {0x20, 0x01, 0x00, 0x04};
constexpr int32_t kI2CAskID = 200;
constexpr int32_t kChangeSubnetMask[4] = {255, 255, 0, 0};
// Both the size of the scan's array and the limit given to the library, so the two cannot drift
// apart.
constexpr int32_t kScanCapacity = 10;
// The interval label changes once per this many inputs replies: at one reply every 10 ms, about
// once a second.
constexpr int32_t kInputsPerRefresh = 100;

// The parent owns the button, as it does the widgets made by the helpers below, so none of them is
// deleted by hand. Positions count from the parent's corner, not from the window's.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int left, int top) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(left, top, 75, 25);
  return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, int left, int top,
                    int width) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(left, top, width, 21);
  return edit;
}

// A label gets no fixed size: it takes the size of its caption in the font that holds when it is
// made.
QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, int left, int top) {
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(left, top);
  label->adjustSize();
  return label;
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, const char* caption, int left, int top,
                     int width, int height) {
  auto* group = new QGroupBox(QString::fromLatin1(caption), parent);
  group->setObjectName(QString::fromLatin1(name));
  group->setGeometry(left, top, width, height);
  return group;
}

QPlainTextEdit* MakeMemo(QWidget* parent, const char* name, int left, int top, int width,
                         int height) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(QString::fromLatin1(name));
  memo->setGeometry(left, top, width, height);
  return memo;
}

TStatusBar* MakeStatusBar(QWidget* parent, const char* name,
                          std::initializer_list<StatusPanel> panels, int left, int top, int width,
                          int height) {
  return new TStatusBar(QString::fromLatin1(name), panels, QRect(left, top, width, height), parent);
}

// Four edits, first first, as the IP array the library takes.
std::array<int32_t, 4> ReadAddress(const QLineEdit* e1, const QLineEdit* e2, const QLineEdit* e3,
                                   const QLineEdit* e4) {
  // An exception from StrToInt leaves through the click handler to the catch in Connect(), before
  // the library has been called with a partial address.
  return {StrToInt(e1->text()), StrToInt(e2->text()), StrToInt(e3->text()), StrToInt(e4->text())};
}

}  // namespace

// Gives the text for the state number that the library passes to both ComEvent callbacks. A number
// outside 0 to 4 still gets a text, so the panel never keeps a stale one.
QString StateToText(int32_t state) {
  switch (state) {
    case 0:
      return QStringLiteral("Connection Closed");
    case 1:
      return QStringLiteral("Connection Opened");
    case 2:
      return QStringLiteral("Connection Error");
    case 3:
      return QStringLiteral("Connection Opening");
    case 4:
      return QStringLiteral("Connection Closing");
    default:
      return QStringLiteral("State Unknown");
  }
}

QString FormatRepetTime(float milliseconds) {
  // Round to six significant digits first, then show four decimals (10 ms: 10.0000).
  char text[64];
  // Five decimals in exponent form are six significant digits: 123.456789 becomes 1.23457e+02,
  // which the next call prints as 123.4570.
  std::snprintf(text, sizeof text, "%.5e", static_cast<double>(milliseconds));
  std::snprintf(text, sizeof text, "%.4f", std::strtod(text, nullptr));
  QString result = QString::fromLatin1(text);
  // The user's decimal sign replaces the point, so a system set to a decimal comma shows 123,4570.
  return result.replace(u'.', QLocale::system().decimalPoint());
}

TForm1::TForm1(const FormSettings& settings, QWidget* parent)
    : QWidget(parent), ChangeMac(settings.ChangeMac) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  // The client area that a 700 x 382 window frame leaves: the form's status bar,
  // 692 wide at 326, closes it.
  setFixedSize(692, 348);
  // The captions were laid out for a narrow 8-point face: a narrowed DejaVu Sans (the
  // face every Debian desktop has) keeps them within the fixed control sizes.
  QFont font(QStringLiteral("DejaVu Sans"));
  // A size in pixels, unlike one in points, does not grow with the screen's resolution setting,
  // and the controls are placed in pixels too.
  font.setPixelSize(10);
  font.setStretch(85);
  // Must come before the controls are made: MakeLabel() sizes each label by the font it inherits
  // at that moment.
  setFont(font);

  // The configured address fills the edits of both ports; each row can then be changed without
  // touching the other.
  const auto& a = settings.ModuleAddress;
  const Qt::Alignment left = Qt::AlignLeft;
  const Qt::Alignment right = Qt::AlignRight;

  GroupBox1 = MakeGroup(this, "GroupBox1", "MAINPORT", 0, 8, 401, 313);
  BOpenComMain = MakeButton(GroupBox1, "BOpenComMain", "Open Com", 24, 24);
  EAddress1ComMain = MakeEdit(GroupBox1, "EAddress1ComMain", a[0], 112, 24, 33);
  EAddress2ComMain = MakeEdit(GroupBox1, "EAddress2ComMain", a[1], 152, 24, 33);
  EAddress3ComMain = MakeEdit(GroupBox1, "EAddress3ComMain", a[2], 192, 24, 33);
  EAddress4ComMain = MakeEdit(GroupBox1, "EAddress4ComMain", a[3], 232, 24, 33);
  BCloseComMain = MakeButton(GroupBox1, "BCloseComMain", "Close Com", 24, 56);
  BSendRComMain = MakeButton(GroupBox1, "BSendRComMain", "Send Read", 24, 96);
  BSendRWComMain = MakeButton(GroupBox1, "BSendRWComMain", "Send R/W", 104, 96);
  BSendWComMain = MakeButton(GroupBox1, "BSendWComMain", "Send Write", 24, 128);
  BSendI2CMain = MakeButton(GroupBox1, "BSendI2CMain", "Send I2C", 104, 128);
  BStartRepet = MakeButton(GroupBox1, "BStartRepet", "Start Repet", 24, 192);
  BStopRepet = MakeButton(GroupBox1, "BStopRepet", "Stop Repet", 104, 192);
  BSetTimeRepet = MakeButton(GroupBox1, "BSetTimeRepet", "Set Time", 24, 224);
  ETimeRepet = MakeEdit(GroupBox1, "ETimeRepet", QStringLiteral("10"), 104, 224, 73);
  // Starts with the width of a single "0"; ShowMainData() fits it again whenever it sets a longer
  // text.
  LTimeRepet = MakeLabel(GroupBox1, "LTimeRepet", "0", 104, 264);
  Label1 = MakeLabel(GroupBox1, "Label1", "[msec]", 144, 264);
  MemoComMain = MakeMemo(GroupBox1, "MemoComMain", 184, 64, 209, 217);
  // The handlers and callbacks write their results to panel index 1, here and in the other two
  // group boxes.
  SBComMain = MakeStatusBar(GroupBox1, "SBComMain", {{150, left}, {50, right}}, 2, 292, 397, 19);

  GroupBox2 = MakeGroup(this, "GroupBox2", "RS232PORT", 408, 8, 281, 185);
  BOpenComRS232 = MakeButton(GroupBox2, "BOpenComRS232", "Open Com", 24, 24);
  EAddress1ComRS232 = MakeEdit(GroupBox2, "EAddress1ComRS232", a[0], 112, 24, 33);
  EAddress2ComRS232 = MakeEdit(GroupBox2, "EAddress2ComRS232", a[1], 152, 24, 33);
  EAddress3ComRS232 = MakeEdit(GroupBox2, "EAddress3ComRS232", a[2], 192, 24, 33);
  EAddress4ComRS232 = MakeEdit(GroupBox2, "EAddress4ComRS232", a[3], 232, 24, 33);
  BCloseComRS232 = MakeButton(GroupBox2, "BCloseComRS232", "Close Com", 24, 56);
  BSendComRS232 = MakeButton(GroupBox2, "BSendComRS232", "Send", 24, 96);
  MemoComRS232 = MakeMemo(GroupBox2, "MemoComRS232", 112, 56, 153, 97);
  SBComRS232 = MakeStatusBar(GroupBox2, "SBComRS232", {{150, left}, {50, right}}, 2, 164, 277, 19);

  GroupBox3 = MakeGroup(this, "GroupBox3", "GENERAL Functions", 408, 200, 281, 121);
  BScanNetwork = MakeButton(GroupBox3, "BScanNetwork", "Scan Network", 16, 24);
  BChangeIPAdd = MakeButton(GroupBox3, "BChangeIPAdd", "Change Add", 16, 64);
  ENewAddress1 = MakeEdit(GroupBox3, "ENewAddress1", QStringLiteral("192"), 104, 64, 33);
  ENewAddress2 = MakeEdit(GroupBox3, "ENewAddress2", QStringLiteral("168"), 144, 64, 33);
  ENewAddress3 = MakeEdit(GroupBox3, "ENewAddress3", QStringLiteral("16"), 184, 64, 33);
  ENewAddress4 = MakeEdit(GroupBox3, "ENewAddress4", QStringLiteral("101"), 224, 64, 33);
  SBComGeneral =
      MakeStatusBar(GroupBox3, "SBComGeneral", {{150, left}, {50, left}}, 2, 100, 277, 19);

  SBForm = MakeStatusBar(this, "SBForm", {{150, left}, {200, left}}, 0, 326, 692, 22);

  Connect(BOpenComMain, &TForm1::BOpenComMainClick);
  Connect(BCloseComMain, &TForm1::BCloseComMainClick);
  Connect(BSendRComMain, &TForm1::BSendRComMainClick);
  Connect(BSendWComMain, &TForm1::BSendWComMainClick);
  Connect(BSendRWComMain, &TForm1::BSendRWComMainClick);
  Connect(BSendI2CMain, &TForm1::BSendI2CMainClick);
  Connect(BStartRepet, &TForm1::BStartRepetClick);
  Connect(BStopRepet, &TForm1::BStopRepetClick);
  Connect(BSetTimeRepet, &TForm1::BSetTimeRepetClick);
  Connect(BOpenComRS232, &TForm1::BOpenComRS232Click);
  Connect(BCloseComRS232, &TForm1::BCloseComRS232Click);
  Connect(BSendComRS232, &TForm1::BSendComRS232Click);
  Connect(BScanNetwork, &TForm1::BScanNetworkClick);
  Connect(BChangeIPAdd, &TForm1::BChangeIPAddClick);

  // Clock ticks per second, which turns differences of ReadCounter() into time. A nanosecond clock
  // has the period 1/1000000000, so this gives 1000000000.
  CounterFrequency =
      std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num;
}

// The library was given this form as callback context, so both connections are closed while the
// form's members still exist. Display calls still queued for the form are dropped by Qt when it is
// destroyed.
TForm1::~TForm1() {
  _Brivex_CloseConnection(&ComIDMain);
  _Brivex_CloseConnection(&ComIDRS232);
}

void TForm1::Connect(QPushButton* button, void (TForm1::*handler)()) {
  // The form is also the connection's context object, so Qt drops the connection when the form
  // goes. The catch is needed because Qt does not support exceptions that leave a slot and pass
  // through its event loop.
  connect(button, &QPushButton::clicked, this, [this, handler] {
    // What a handler raises ends it and is shown in the application's error box.
    try {
      (this->*handler)();
    } catch (const std::exception& error) {
      QMessageBox::critical(this, QStringLiteral("Test_Brivex_DLL"),
                            QString::fromUtf8(error.what()));
    }
  });
}

// Raw ticks of the steady clock, which setting the system time does not move. Only differences of
// two readings mean anything here.
int64_t TForm1::ReadCounter() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

void TForm1::BOpenComMainClick() {
  const std::array<int32_t, 4> ip =
      ReadAddress(EAddress1ComMain, EAddress2ComMain, EAddress3ComMain, EAddress4ComMain);
  // The form is passed twice, as the context of the data callback and of the event callback. Only
  // a refused call is reported here; the later states reach the same panel through ComEventMain().
  if (!_Brivex_OpenConnection_MAINPORT(ip.data(), &TForm1::DataReceivedMain, this,
                                       &TForm1::ComEventMain, this, &ComIDMain)) {
    SBComMain->SetPanelText(1, QStringLiteral("Open failed"));
  }
}

void TForm1::BCloseComMainClick() {
  _Brivex_CloseConnection(&ComIDMain);
}

// The requests come before the call that sends them. ShowMainData() prints an answer for each of
// the two whose Received flag is set in the reply.
void TForm1::BSendRComMainClick() {
  _Brivex_Read_IPADDRESS(ComIDMain);
  _Brivex_Read_TCPTIMEOUT(ComIDMain);
  _Brivex_SendData_MAINPORT(ComIDMain);
}

// A write is confirmed in the memo by TCPTIMEOUTWritten, which prints a line without a value.
void TForm1::BSendWComMainClick() {
  _Brivex_Write_TCPTIMEOUT(50, ComIDMain);
  _Brivex_SendData_MAINPORT(ComIDMain);
}

void TForm1::BSendRWComMainClick() {
  _Brivex_Read_IPADDRESS(ComIDMain);
  _Brivex_Write_TCPTIMEOUT(30, ComIDMain);
  _Brivex_SendData_MAINPORT(ComIDMain);
}

void TForm1::BSendI2CMainClick() {
  // The 4 is the length of kI2CRequestData and has to change with it.
  _Brivex_ReadWriteI2C(kI2CRequestData, 4, false, kI2CAskID, ComIDMain);
  _Brivex_SendData_MAINPORT(ComIDMain);
}

// The order matters: the reset precedes the inputs request, and the repetition starts only once
// that request has been made. The replies then drive the interval display in ShowMainData().
void TForm1::BStartRepetClick() {
  _Brivex_RepetitiveAskReset(ComIDMain);
  _Brivex_Read_INPUTS(true, ComIDMain);
  _Brivex_RepetitiveAskStart(ComIDMain);
}

void TForm1::BStopRepetClick() {
  _Brivex_RepetitiveAskStop(ComIDMain);
}

void TForm1::BSetTimeRepetClick() {
  // The text is converted first, so if StrToInt throws, the library is not called and its period
  // stays as it was.
  const int32_t period = StrToInt(ETimeRepet->text());
  _Brivex_RepetitiveAskSetTime(period, ComIDMain);
}

void TForm1::BOpenComRS232Click() {
  const std::array<int32_t, 4> ip =
      ReadAddress(EAddress1ComRS232, EAddress2ComRS232, EAddress3ComRS232, EAddress4ComRS232);
  if (!_Brivex_OpenConnection_RS232(ip.data(), &TForm1::DataReceivedRS232, this,
                                    &TForm1::ComEventRS232, this, &ComIDRS232)) {
    SBComRS232->SetPanelText(1, QStringLiteral("Open failed"));
  }
}

void TForm1::BCloseComRS232Click() {
  _Brivex_CloseConnection(&ComIDRS232);
}

void TForm1::BSendComRS232Click() {
  _Brivex_SendData_RS232(kRS232TestData, 4, ComIDRS232);
}

// The module descriptions live only for this call; just their number is shown.
void TForm1::BScanNetworkClick() {
  ModuleDescription modules[kScanCapacity];
  const int32_t count = _Brivex_ScanNetwork(modules, kScanCapacity);
  SBComGeneral->SetPanelText(1, QString::number(count) + QStringLiteral("Module found"));
}

// The module is picked by the MAC address from the settings, not by an open connection. The new
// address comes from the edits, the subnet mask is fixed at 255.255.0.0.
void TForm1::BChangeIPAddClick() {
  const std::array<int32_t, 4> ip =
      ReadAddress(ENewAddress1, ENewAddress2, ENewAddress3, ENewAddress4);
  const bool changed = _Brivex_ChangeIPAddress(ChangeMac.data(), ip.data(), kChangeSubnetMask);
  SBComGeneral->SetPanelText(1, changed ? QStringLiteral("ChangeIPAddress success")
                                        : QStringLiteral("ChangeIPAddress failed"));
}

// Static, because the library takes a plain function with a context pointer. Nothing here touches
// a widget.
void TForm1::DataReceivedMain(void* context, const RegisterImage* registers, ComID) {
  auto* form = static_cast<TForm1*>(context);
  // The record changes with the next reply: the window works on a copy. The interval
  // is measured here, as the reply arrives, not when the window gets to it.
  int64_t now = 0;
  int64_t last = 0;
  if (registers->INPUTSReceived) {
    now = ReadCounter();
    // Read before the store at the end of this callback, which would otherwise replace the
    // previous reply's time with this one's.
    last = form->InputsHandledCounter.load();
  }
  // The queued call returns at once and runs later in the window's thread, so a busy window does
  // not hold up the library.
  QMetaObject::invokeMethod(
      form, [form, copy = *registers, now, last] { form->ShowMainData(copy, now, last); },
      Qt::QueuedConnection);
  // Taken last, so the next interval leaves out the time spent in this callback. With nanosecond
  // ticks, handling that ended at 1000000 and an arrival at 11000000 give 10 ms.
  if (registers->INPUTSReceived) form->InputsHandledCounter.store(ReadCounter());
}

void TForm1::ComEventMain(void* context, int32_t state, ComID) {
  auto* form = static_cast<TForm1*>(context);
  QMetaObject::invokeMethod(
      form, [form, state] { form->SBComMain->SetPanelText(1, StateToText(state)); },
      Qt::QueuedConnection);
}

// The length that the library passes is left unused: the call below takes the buffer's size in the
// same variable that then tells how many bytes to keep.
void TForm1::DataReceivedRS232(void* context, int32_t, ComID id) {
  auto* form = static_cast<TForm1*>(context);
  // The bytes of this piece are replaced by the next one: fetch them now.
  int32_t length = static_cast<int32_t>(sizeof form->RS232Buffer);
  // A refused call copies nothing, whatever the length still says.
  if (!_Brivex_GetData_RS232(form->RS232Buffer, &length, id)) length = 0;
  // QByteArray makes its own copy, so the next piece can overwrite RS232Buffer while this one
  // still waits for the window. The clamp keeps the length within the buffer: -1 would become 0.
  const QByteArray bytes(reinterpret_cast<const char*>(form->RS232Buffer),
                         std::clamp<int32_t>(length, 0, sizeof form->RS232Buffer));
  QMetaObject::invokeMethod(
      form, [form, bytes] { form->ShowRS232Data(bytes); }, Qt::QueuedConnection);
}

void TForm1::ComEventRS232(void* context, int32_t state, ComID) {
  auto* form = static_cast<TForm1*>(context);
  QMetaObject::invokeMethod(
      form, [form, state] { form->SBComRS232->SetPanelText(1, StateToText(state)); },
      Qt::QueuedConnection);
}

// Runs in the window's thread. One reply can carry several answers, so each flag is tested on its
// own and not as alternatives.
void TForm1::ShowMainData(const RegisterImage& registers, int64_t nowCounter, int64_t lastCounter) {
  if (registers.INPUTSReceived) {
    // Both readings were taken by the callback: this reply's arrival, and the end of
    // the previous inputs reply's handling.
    NowCounter = nowCounter;
    LastCounter = lastCounter;
    // Replies 1 to 99 only count; the 100th shows its own interval, not an average of the hundred,
    // and the count starts again.
    if (++InputsCount >= kInputsPerRefresh) {
      // Subtracted as integers first: a float holds about seven digits, too few to tell two large
      // clock readings apart. A difference of 10000000 ticks at 1000000000 per second gives 10 ms.
      RepetTime = static_cast<float>(NowCounter - LastCounter) /
                  static_cast<float>(CounterFrequency) * 1000.0F;
      LTimeRepet->setText(FormatRepetTime(RepetTime));
      LTimeRepet->adjustSize();
      InputsCount = 0;
    }
  }
  if (registers.IPADDRESSReceived) {
    MemoComMain->appendPlainText(QStringLiteral("IPADDRESS = %1.%2.%3.%4")
                                     .arg(registers.IPADDRESS[0])
                                     .arg(registers.IPADDRESS[1])
                                     .arg(registers.IPADDRESS[2])
                                     .arg(registers.IPADDRESS[3]));
  }
  if (registers.TCPTIMEOUTReceived) {
    MemoComMain->appendPlainText(QStringLiteral("TCPTIMEOUT = %1").arg(registers.TCPTIMEOUT));
  }
  if (registers.TCPTIMEOUTWritten)
    MemoComMain->appendPlainText(QStringLiteral("TCPTIMEOUT Written"));
}

// Each piece becomes a paragraph of its own, so text that arrives in two pieces shows on two
// lines.
void TForm1::ShowRS232Data(const QByteArray& bytes) {
  // One character per byte, each byte unchanged.
  MemoComRS232->appendPlainText(QString::fromLatin1(bytes));
}
