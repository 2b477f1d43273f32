// TForm1: the test console's one window. Buttons drive the library's exports; the
// library's callbacks bring the answers back into two memos, three status bars and
// one label.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>

#include "Brivex_DLLInterface.h"
#include "StatusBar.h"
#include "settings.h"

// Text of a connection state code (closed, opened, error, opening, closing).
QString StateToText(int32_t state);
// An interval in milliseconds as LTimeRepet shows it: six significant digits, four
// decimals, the system's decimal separator.
QString FormatRepetTime(float milliseconds);

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(const FormSettings& settings, QWidget* parent = nullptr);
  // Closes what is still open: the library calls back on its own thread, and a
  // callback must not reach a window that no longer exists.
  ~TForm1() override;

  // MAINPORT
  QGroupBox* GroupBox1;
  QPushButton* BOpenComMain;
  QLineEdit* EAddress1ComMain;
  QLineEdit* EAddress2ComMain;
  QLineEdit* EAddress3ComMain;
  QLineEdit* EAddress4ComMain;
  QPushButton* BCloseComMain;
  QPushButton* BSendRComMain;
  QPushButton* BSendRWComMain;
  QPushButton* BSendWComMain;
  QPushButton* BSendI2CMain;
  QPushButton* BStartRepet;
  QPushButton* BStopRepet;
  QPushButton* BSetTimeRepet;
  QLineEdit* ETimeRepet;
  QLabel* LTimeRepet;
  QLabel* Label1;
  QPlainTextEdit* MemoComMain;
  TStatusBar* SBComMain;
  // RS232PORT
  QGroupBox* GroupBox2;
  QPushButton* BOpenComRS232;
  QLineEdit* EAddress1ComRS232;
  QLineEdit* EAddress2ComRS232;
  QLineEdit* EAddress3ComRS232;
  QLineEdit* EAddress4ComRS232;
  QPushButton* BCloseComRS232;
  QPushButton* BSendComRS232;
  QPlainTextEdit* MemoComRS232;
  TStatusBar* SBComRS232;
  // GENERAL Functions
  QGroupBox* GroupBox3;
  QPushButton* BScanNetwork;
  QPushButton* BChangeIPAdd;
  QLineEdit* ENewAddress1;
  QLineEdit* ENewAddress2;
  QLineEdit* ENewAddress3;
  QLineEdit* ENewAddress4;
  TStatusBar* SBComGeneral;
  TStatusBar* SBForm;

  // Handlers, run on the window's thread. A non-numeric field raises ConversionError
  // before any library call.
  void BOpenComMainClick();
  void BCloseComMainClick();
  void BSendRComMainClick();
  void BSendWComMainClick();
  void BSendRWComMainClick();
  void BSendI2CMainClick();
  void BStartRepetClick();
  void BStopRepetClick();
  void BSetTimeRepetClick();
  void BOpenComRS232Click();
  void BCloseComRS232Click();
  void BSendComRS232Click();
  void BScanNetworkClick();
  void BChangeIPAddClick();

  // The connection handles as the library last set them (null: no connection).
  ComID MainConnection() const { return ComIDMain; }
  ComID RS232Connection() const { return ComIDRS232; }

  // Callbacks given to the library. They run on the library's event thread, so they
  // only copy what they need and queue it to the window's thread.
  static void DataReceivedMain(void* context, const RegisterImage* registers, ComID id);
  static void ComEventMain(void* context, int32_t state, ComID id);
  static void DataReceivedRS232(void* context, int32_t byteCount, ComID id);
  static void ComEventRS232(void* context, int32_t state, ComID id);

 private:
  // The window-thread halves of the callbacks.
  void ShowMainData(const RegisterImage& registers, int64_t nowCounter, int64_t lastCounter);
  void ShowRS232Data(const QByteArray& bytes);

  void Connect(QPushButton* button, void (TForm1::*handler)());
  static int64_t ReadCounter();

  ComID ComIDMain = nullptr;
  ComID ComIDRS232 = nullptr;
  // Written only inside DataReceivedRS232; one connection's callbacks never overlap.
  // Holds the largest piece the library hands over in one callback (360 bytes).
  uint8_t RS232Buffer[360] = {};
  int64_t LastCounter = 0;
  int64_t NowCounter = 0;
  int64_t CounterFrequency = 0;
  int32_t InputsCount = 0;
  float RepetTime = 0.0F;
  // Counter read when the callback finished handling the previous inputs reply.
  std::atomic<int64_t> InputsHandledCounter{0};
  std::array<int32_t, 6> ChangeMac;
};
