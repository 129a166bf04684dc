// The window programs Debian's Optiboot on a simulated ATmega328P (tarvex-avrsim)
// with the protocol its settings file names: STK500v1, and Auto, which listens for
// one of our targets first. The flash the chip ends up with must be the image, the
// chip shows in the Target Information, the monitor sees the run, and the settings
// are saved with the protocol.
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Look.h"
#include "OptibootApp.h"
#include "Processes.h"
#include "SettingsFile.h"
#include "UiTestSupport.h"
#include "Umonitor.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kOptiboot = "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex";

std::string WhySkip() {
  if (!std::filesystem::exists(kOptiboot)) return kOptiboot + " is missing: scripts/setup.sh installs arduino-core-avr";
  if (!std::filesystem::exists(kSim)) return "tarvex-avrsim is not built (no libsimavr)";
  return std::string();
}

}  // namespace

class Stk500WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InstallFontSubstitutes(); }

  void windowProgramsAnOptibootBoard_data() {
    QTest::addColumn<QString>("protocol");
    QTest::newRow("STK500v1") << QStringLiteral("STK500v1");
    QTest::newRow("Auto") << QStringLiteral("Auto");
  }

  void windowProgramsAnOptibootBoard() {
    QFETCH(QString, protocol);
    if (const std::string why = WhySkip(); !why.empty()) QSKIP(why.c_str());
    char pattern[] = "/tmp/tarvex-optiboot-window-XXXXXX";
    QVERIFY(::mkdtemp(pattern) != nullptr);
    const std::string dir = pattern;
    const std::vector<uint8_t> image = WriteOptibootApp(dir + "/app.hex", 8 * 1024);
    Process sim({kSim, "--mcu", "atmega328p", kOptiboot, "--external-reset", "--wrap-image", "--out", dir + "/board",
                 "--time-limit", "60"},
                dir, "sim", true);
    std::string line;
    QVERIFY(sim.ReadLine(line, 10.0) && line.rfind("PTY ", 0) == 0);
    const QString pty = QString::fromStdString(line.substr(4));

    const QString settings = QString::fromStdString(dir + "/tarvex.INI");
    WriteFile(settings, QStringLiteral("[Comm]\nPort=%1\nBaudRate ItemIndex=11\nProtocol=%2\nKept=yes\n"
                                       "[File]\nFlash Dir=%3\n")
                            .arg(pty, protocol, QString::fromStdString(dir + "/app.hex"))
                            .toUtf8());
    std::vector<uint8_t> monitored;
    {
      Tool tool(settings, {pty});
      TBootMain& w = *tool.main;
      QCOMPARE(w.ProtocolComboBox->currentText(), protocol);
      // The monitor sees the run's bytes; the run goes on.
      w.BoardSession().MonitorOn([&](uint8_t byte) { monitored.push_back(byte); });

      QTRY_VERIFY_WITH_TIMEOUT(w.Status->text() == QStringLiteral("Succesful finished, Waiting for next target") ||
                                   w.Status->palette().color(QPalette::Text) == QColor(Qt::red),
                               60000);
      QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
      const QStringList log = tool.Log();
      QVERIFY2(log.contains(QStringLiteral("Sending Page #0")), qPrintable(log.join('|')));
      QVERIFY(log.contains(QStringLiteral("Sending Page #63")));
      QCOMPARE(log.filter(QRegularExpression(QStringLiteral("^All Done in : \\d+ms$"))).size(), 1);
      QCOMPARE(log.filter(QRegularExpression(QStringLiteral("^Flash verified in : \\d+ms$"))).size(), 1);
      QCOMPARE(w.InfoFields[0]->text(), QStringLiteral("ATmega328P"));
      QCOMPARE(w.InfoFields[1]->text(), QStringLiteral("128 Bytes"));
      QCOMPARE(w.InfoFields[3]->text(), QStringLiteral("32k Bytes"));
      QCOMPARE(w.InfoFields[4]->text(), QStringLiteral("1k Bytes"));
      w.BoardSession().MonitorOff();
    }
    // INSYNC ... OK answers went by the monitor.
    QVERIFY(monitored.size() > 64);
    QVERIFY(std::count(monitored.begin(), monitored.end(), 0x14) >= 64);

    QVERIFY(sim.ReadLine(line, 20.0));
    QVERIFY2(line.rfind("APP 1 ", 0) == 0, line.c_str());
    const std::vector<uint8_t> flash = ReadBytes(dir + "/board/flash.bin");
    QCOMPARE(flash.size(), size_t{32 * 1024});
    QVERIFY(std::equal(image.begin(), image.end(), flash.begin()));

    const IniFile saved(settings);
    QCOMPARE(saved.ReadString("Comm", "Protocol", QString()), protocol);
    QCOMPARE(saved.ReadString("Comm", "Kept", QString()), QStringLiteral("yes"));
    std::filesystem::remove_all(dir);
  }
};

QTEST_MAIN(Stk500WindowTest)
#include "Stk500WindowTest.moc"
