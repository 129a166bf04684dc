// The window programs Debian's Optiboot on a simulated ATmega328P (tarvex-avrsim)
// with the protocol its settings file names: STK500v1, and Auto, which listens for
// one of our targets first. The flash the chip ends up with must be the image, the
// chip shows in the Target Information, the monitor sees the run, and the settings
// are saved with the protocol. Against the scripted STK500v1 bootloader on a pty: the
// Reset button serves the next board, failures say what and where, and the Protocol
// box changed while the port is open counts from the next board.
#include <QJsonDocument>
#include <QJsonObject>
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
#include "TempDir.h"
#include "UiTestSupport.h"
#include "Umonitor.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kStkTarget = TARVEX_STK500_TARGET_EXE;
const std::string kOptiboot = "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex";

std::string WhySkip() {
  if (!std::filesystem::exists(kOptiboot)) return kOptiboot + " is missing: scripts/setup.sh installs arduino-core-avr";
  if (!std::filesystem::exists(kSim)) return "tarvex-avrsim is not built (no libsimavr)";
  return std::string();
}

// The scripted bootloader for an ATmega328P on a pty, at the line's and the chip's pace.
struct PtyBoard {
  PtyBoard(const std::string& dir, std::vector<std::string> extra)
      : process(Args(dir, std::move(extra)), dir, "stk", true) {
    std::string line;
    if (process.ReadLine(line, 10.0) && line.rfind("PTY ", 0) == 0) pty = QString::fromStdString(line.substr(4));
  }
  static std::vector<std::string> Args(const std::string& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {kStkTarget, "--part", "m328p", "--out", dir, "--baud", "115200"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  Process process;
  QString pty;
};

// A settings file for the window on that port with an application image beside it.
QString WriteSettings(const std::string& dir, const QString& pty, const QString& protocol) {
  const QString settings = QString::fromStdString(dir + "/tarvex.INI");
  WriteFile(settings, QStringLiteral("[Comm]\nPort=%1\nBaudRate ItemIndex=11\nProtocol=%2\n[File]\nFlash Dir=%3\n")
                          .arg(pty, protocol, QString::fromStdString(dir + "/app.hex"))
                          .toUtf8());
  return settings;
}

// A folder for one test's files, kept when the test failed.
struct WindowFolder : tarvex::test::TempDir {
  explicit WindowFolder(const std::string& prefix = "tarvex-stk-window") : TempDir(prefix, &QTest::currentTestFailed) {}
};

bool Finished(TBootMain& w) {
  return w.Status->text() == QStringLiteral("Succesful finished, Waiting for next target") ||
         !w.Outputs().StatusDefaultColor();
}

bool SameStart(const std::vector<uint8_t>& image, const std::string& path) {
  const std::vector<uint8_t> flash = ReadBytes(path);
  return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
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

  // The Mega 2560's own bootloader, STK500v2 from the settings file's text, as a
  // user who chose it in the Protocol box left it.
  void windowProgramsAMega2560Board() {
    const std::string mega = "/usr/share/arduino/hardware/arduino/avr/bootloaders/stk500v2/stk500boot_v2_mega2560.hex";
    if (const std::string why = WhySkip(); !why.empty()) QSKIP(why.c_str());
    if (!std::filesystem::exists(mega)) QSKIP("the Mega 2560's bootloader is missing");
    const WindowFolder folder("tarvex-mega-window");
    const std::string& dir = folder.Path();
    const std::vector<uint8_t> image = WriteOptibootApp(dir + "/app.hex", 8 * 1024);
    Process sim({kSim, "--mcu", "atmega2560", mega, "--external-reset", "--out", dir + "/board", "--time-limit", "60"},
                dir, "sim", true);
    std::string line;
    QVERIFY(sim.ReadLine(line, 10.0) && line.rfind("PTY ", 0) == 0);
    const QString pty = QString::fromStdString(line.substr(4));
    const QString settings = WriteSettings(dir, pty, QStringLiteral("STK500v2"));
    {
      Tool tool(settings, {pty});
      TBootMain& w = *tool.main;
      QCOMPARE(w.ProtocolComboBox->currentText(), QStringLiteral("STK500v2"));
      QTRY_VERIFY_WITH_TIMEOUT(Finished(w), 60000);
      QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
      QCOMPARE(w.InfoFields[0]->text(), QStringLiteral("ATmega2560"));
      QCOMPARE(w.InfoFields[1]->text(), QStringLiteral("256 Bytes"));
      const QStringList log = tool.Log();
      QVERIFY2(log.contains(QStringLiteral("The bootloader starts at 0x3E000: the application section is 253952 bytes")),
               qPrintable(log.join('|')));
    }
    QVERIFY(sim.ReadLine(line, 20.0));
    QVERIFY2(line.rfind("APP 1 ", 0) == 0, line.c_str());
    QVERIFY(SameStart(image, dir + "/board/flash.bin"));
    QCOMPARE(IniFile(settings).ReadString("Comm", "Protocol", QString()), QStringLiteral("STK500v2"));
  }

  void windowProgramsAnOptibootBoard() {
    QFETCH(QString, protocol);
    if (const std::string why = WhySkip(); !why.empty()) QSKIP(why.c_str());
    const WindowFolder folder("tarvex-optiboot-window");
    const std::string& dir = folder.Path();
    QVERIFY(!dir.empty());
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
      QCOMPARE(w.InfoFields[2]->text(), QStringLiteral("unknown"));  // the bootloader does not say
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
  }

  // The Reset button programs the next board on the same port; the lock bits, ticked for
  // it, are said once not to be sent.
  void resetProgramsTheNextBoard() {
    const WindowFolder folder;
    const std::string& dir = folder.Path();
    const std::vector<uint8_t> image = WriteOptibootApp(dir + "/app.hex", 4 * 1024);
    PtyBoard board(dir, {"--boards", "2"});
    QVERIFY(!board.pty.isEmpty());
    Tool tool(WriteSettings(dir, board.pty, QStringLiteral("STK500v1")), {board.pty});
    TBootMain& w = *tool.main;
    QTRY_VERIFY_WITH_TIMEOUT(Finished(w), 30000);
    QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
    std::string line;
    QVERIFY(board.process.ReadLine(line, 5.0));
    QCOMPARE(QString::fromStdString(line), QStringLiteral("DONE 1"));
    QVERIFY(SameStart(image, dir + "/board-1/flash.bin"));

    w.LockBitProgram->click();
    w.ResetButton->click();
    QVERIFY(tool.Log().filter(QStringLiteral("All Done in")).isEmpty());  // the log starts over
    QTRY_VERIFY_WITH_TIMEOUT(tool.Log().filter(QStringLiteral("Flash verified in")).size() == 1 && Finished(w), 30000);
    QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
    QVERIFY(board.process.ReadLine(line, 5.0));
    QVERIFY2(line.rfind("DONE overruns 0", 0) == 0, line.c_str());
    const QStringList log = tool.Log();
    QVERIFY2(log.contains(QStringLiteral("Reset has been send")), qPrintable(log.join('|')));
    QVERIFY(log.contains(QStringLiteral("Sending Page #0")));
    QCOMPARE(log.filter(QStringLiteral("Lock bits")),
             QStringList{QStringLiteral("Lock bits cannot be set through an STK500v1 bootloader: not sent")});
    QVERIFY(SameStart(image, dir + "/board-2/flash.bin"));
  }

  // [Production] with host-led boards served by the Reset button: each next board gets
  // the next number in its flash and a record, and Target Information counts it.
  void resetNumbersEachNextBoardAndCountsIt() {
    const WindowFolder folder;
    const std::string& dir = folder.Path();
    const std::vector<uint8_t> image = WriteOptibootApp(dir + "/app.hex", 1024);
    PtyBoard board(dir, {"--boards", "3"});
    QVERIFY(!board.pty.isEmpty());
    const QString settings = WriteSettings(dir, board.pty, QStringLiteral("STK500v1"));
    const QString next = QString::fromStdString(dir + "/next");
    const QString log = QString::fromStdString(dir + "/boards.jsonl");
    WriteFile(settings, ReadFile(settings) + QStringLiteral("[Production]\nSerial=700\nSerial At=flash:0x1000\n"
                                                            "Serial Format=u32le\nSerial File=%1\nLog=%2\n")
                                                 .arg(next, log)
                                                 .toUtf8());
    Tool tool(settings, {board.pty});
    TBootMain& w = *tool.main;
    for (int k = 1; k <= 3; ++k) {
      if (k > 1) w.ResetButton->click();
      QTRY_VERIFY_WITH_TIMEOUT(w.YieldField->text() == QStringLiteral("%1 good, 0 failed").arg(k), 30000);
      QTRY_VERIFY_WITH_TIMEOUT(Finished(w), 30000);
      QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
      QCOMPARE(w.SerialField->text(), QString::number(700 + k));
      std::string line;
      QVERIFY(board.process.ReadLine(line, 5.0));
    }
    for (int k = 1; k <= 3; ++k) {
      const std::vector<uint8_t> flash = ReadBytes(dir + "/board-" + std::to_string(k) + "/flash.bin");
      QVERIFY(SameStart(image, dir + "/board-" + std::to_string(k) + "/flash.bin"));
      QVERIFY(flash.size() >= 0x1004);
      const uint32_t number = flash[0x1000] | flash[0x1001] << 8 | flash[0x1002] << 16 | uint32_t{flash[0x1003]} << 24;
      QCOMPARE(number, static_cast<uint32_t>(699 + k));
    }
    const QList<QByteArray> records = ReadFile(log).trimmed().split('\n');
    QCOMPARE(records.size(), 3);
    for (int k = 0; k < 3; ++k) {
      const QJsonObject record = QJsonDocument::fromJson(records[k]).object();
      QCOMPARE(record.value("serial").toString(), QString::number(700 + k));
      QCOMPARE(record.value("result").toString(), QStringLiteral("ok"));
      QCOMPARE(record.value("protocol").toString(), QStringLiteral("stk500v1"));
    }
    QCOMPARE(ReadFile(next), QByteArray("703\n"));
  }

  // A failure is a log line that says what and where (the sync and its tries, the bytes read
  // for the signature, the address that did not read back), and the status line in its error colour.
  void failureSaysWhatAndWhere_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("said");
    QTest::newRow("silent port") << QStringList{"--silent"}
                                 << QStringLiteral("no answer to the STK500v1 sync after 6 tries");
    QTest::newRow("unknown signature") << QStringList{"--signature", "1E9999"}
                                       << QStringLiteral("the signature 1E 99 99 is not one of a chip known here");
    QTest::newRow("page not read back") << QStringList{"--corrupt-at", "0x105"}
                                        << QStringLiteral("flash verify failed at 0x00105");
  }

  void failureSaysWhatAndWhere() {
    QFETCH(QStringList, options);
    QFETCH(QString, said);
    const WindowFolder folder;
    const std::string& dir = folder.Path();
    WriteOptibootApp(dir + "/app.hex", 1024);
    std::vector<std::string> extra;
    for (const QString& o : options) extra.push_back(o.toStdString());
    PtyBoard board(dir, extra);
    QVERIFY(!board.pty.isEmpty());
    Tool tool(WriteSettings(dir, board.pty, QStringLiteral("STK500v1")), {board.pty});
    TBootMain& w = *tool.main;
    QTRY_VERIFY_WITH_TIMEOUT(Finished(w), 30000);
    QVERIFY(!w.Outputs().StatusDefaultColor());
    QCOMPARE(w.Status->palette().color(QPalette::Text), QColor(Qt::red));
    const QStringList log = tool.Log();
    const QStringList lines = log.filter(said);
    QVERIFY2(lines.size() == 1, qPrintable(log.join('|')));
    QVERIFY2(w.Status->text().startsWith(said), qPrintable(w.Status->text()));
    QVERIFY(!log.join('|').contains(QStringLiteral("-p")));  // the window has no such option
  }

  // The Protocol box changed with the port open: a port waiting for our targets serves the
  // next board by STK500v1 at once; a board in progress is served to its end first.
  void protocolChangeCountsFromTheNextBoard() {
    const WindowFolder folder;
    const std::string& dir = folder.Path();
    const std::vector<uint8_t> image = WriteOptibootApp(dir + "/app.hex", 16 * 1024);
    PtyBoard board(dir, {});
    QVERIFY(!board.pty.isEmpty());
    Tool tool(WriteSettings(dir, board.pty, QStringLiteral("Tarvex")), {board.pty});
    TBootMain& w = *tool.main;
    QTRY_VERIFY_WITH_TIMEOUT(tool.Log().contains(QStringLiteral("Open Serial Port......")), 5000);
    QTest::qWait(300);
    QVERIFY(tool.Log().filter(QStringLiteral("Sending Page")).isEmpty());  // ours: the board is silent

    const auto choose = [&](int index) {
      w.ProtocolComboBox->setCurrentIndex(index);
      emit w.ProtocolComboBox->activated(index);
    };
    choose(1);  // STK500v1
    QTRY_VERIFY_WITH_TIMEOUT(tool.Log().contains(QStringLiteral("Sending Page #20")), 20000);
    QVERIFY(!tool.Log().contains(QStringLiteral("Flash verified in")));
    choose(0);  // back to ours in the middle of the board
    QTRY_VERIFY_WITH_TIMEOUT(Finished(w), 30000);
    QVERIFY2(w.Status->text() == QStringLiteral("Succesful finished, Waiting for next target"),
             qPrintable(tool.Log().join('|')));
    QCOMPARE(tool.Log().filter(QRegularExpression(QStringLiteral("^Flash verified in : \\d+ms$"))).size(), 1);
    std::string line;
    QVERIFY(board.process.ReadLine(line, 5.0));
    QVERIFY2(line.rfind("DONE overruns 0", 0) == 0, line.c_str());
    QVERIFY(SameStart(image, dir + "/flash.bin"));
  }
};

QTEST_MAIN(Stk500WindowTest)
#include "Stk500WindowTest.moc"
