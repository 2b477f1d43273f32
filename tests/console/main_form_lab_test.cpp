// The console's broadcast buttons, "Scan Network" and "Change Add". They send to
// 255.255.255.255, so this program runs only inside the namespace lab that
// run_console_lab.sh builds, and refuses to click anything elsewhere.
#include <QtTest>

#include "MainForm.h"
#include "settings.h"

namespace {

QString LabValue(const char* name) {
  return qEnvironmentVariable(name);
}

// The lab's module and the address nobody holds; empty outside the lab.
struct Lab {
  QString module;
  QString freeAddress;
  std::array<int32_t, 6> mac{};
};

}  // namespace

class MainFormLabTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void ScanNetworkCountsTheModule();
  void ChangeAddFailsForAnAddressInUse();
  void ChangeAddFailsWhenNoModuleOwnsTheMac();
  void ChangeAddSucceedsForTheModulesMac();  // last: the module then moves away

 private:
  void ChangeAddress(const std::array<int32_t, 6>& mac, const QString& address,
                     const QString& shown);
  Lab lab_;
};

void MainFormLabTest::initTestCase() {
  if (LabValue("BRIVEX_CONSOLE_LAB").isEmpty())
    QFAIL("broadcasts: run only through run_console_lab.sh, inside its network namespaces");
  lab_.module = LabValue("BRIVEX_CONSOLE_LAB_MODULE");
  lab_.freeAddress = LabValue("BRIVEX_CONSOLE_LAB_FREE");
  const auto mac = ParseMac(LabValue("BRIVEX_CONSOLE_LAB_MAC"));
  QVERIFY(mac.has_value());
  lab_.mac = *mac;
  QVERIFY(lab_.module.startsWith("10.213.58.") && lab_.freeAddress.startsWith("10.213.58."));
}

void MainFormLabTest::ScanNetworkCountsTheModule() {
  TForm1 form{FormSettings{}};
  form.BScanNetwork->click();  // returns 200 ms after the last reply
  QCOMPARE(form.SBComGeneral->PanelText(1), QStringLiteral("1Module found"));
  QCOMPARE(form.SBComGeneral->PanelText(0), QString());
}

void MainFormLabTest::ChangeAddress(const std::array<int32_t, 6>& mac, const QString& address,
                                    const QString& shown) {
  FormSettings settings;
  settings.ChangeMac = mac;
  TForm1 form{settings};
  const QStringList parts = address.split('.');
  form.ENewAddress1->setText(parts[0]);
  form.ENewAddress2->setText(parts[1]);
  form.ENewAddress3->setText(parts[2]);
  form.ENewAddress4->setText(parts[3]);
  form.BChangeIPAdd->click();  // ping (up to 5 s), then up to 200 ms for the acknowledgement
  QCOMPARE(form.SBComGeneral->PanelText(1), shown);
}

void MainFormLabTest::ChangeAddFailsForAnAddressInUse() {
  ChangeAddress(lab_.mac, lab_.module, QStringLiteral("ChangeIPAddress failed"));
}

void MainFormLabTest::ChangeAddFailsWhenNoModuleOwnsTheMac() {
  std::array<int32_t, 6> other = lab_.mac;
  other[5] ^= 0xFF;
  ChangeAddress(other, lab_.freeAddress, QStringLiteral("ChangeIPAddress failed"));
}

void MainFormLabTest::ChangeAddSucceedsForTheModulesMac() {
  ChangeAddress(lab_.mac, lab_.freeAddress, QStringLiteral("ChangeIPAddress success"));
}

QTEST_MAIN(MainFormLabTest)
#include "main_form_lab_test.moc"
