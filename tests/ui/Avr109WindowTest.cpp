// The window with AVR109 against the virtual USB board: a board running its sketch is
// touched into its bootloader, the CommPort box follows it to the bootloader's port
// (a new name, or the old one again) while it is programmed and goes back to the
// sketch's when that returns; a board already in its bootloader is programmed without
// a touch. The board's own dump is the judge; Port= keeps the sketch's port.
#include <QTest>

#include <filesystem>

#include "CaterinaFixture.h"
#include "Look.h"
#include "Processes.h"
#include "Session.h"
#include "SettingsFile.h"
#include "TempDir.h"
#include "UiTestSupport.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

const std::string kTarget = TARVEX_TARGET_EXE;

bool SameByte(char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }

// What the CommPort box showed as each line was logged.
struct BoxAtEachLine : OutputListener {
  explicit BoxAtEachLine(TBootMain& w) : window(w) {}
  void MessageAdded(const std::string& line) override {
    lines.push_back({QString::fromStdString(line), window.SerialPortComboBox->currentText()});
  }
  // The box's text when the first line starting with start was logged.
  QString At(const QString& start) const {
    for (const auto& [line, box] : lines)
      if (line.startsWith(start)) return box;
    return QStringLiteral("(no line \"%1\")").arg(start);
  }
  TBootMain& window;
  std::vector<std::pair<QString, QString>> lines;
};

}  // namespace

class Avr109WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InstallFontSubstitutes(); }

  void followsTheBoardToItsBootloaderAndBack_data() {
    QTest::addColumn<QString>("bootloaderName");
    QTest::addColumn<bool>("inBootloader");
    QTest::addColumn<bool>("chosenLater");  // in the Protocol box, with the sketch's port open
    QTest::newRow("a new name") << QStringLiteral("ttyACM1") << false << false;
    QTest::newRow("the old name again") << QStringLiteral("ttyACM0") << false << false;
    QTest::newRow("already in its bootloader") << QStringLiteral("ttyACM0") << true << false;
    QTest::newRow("chosen with the port open") << QStringLiteral("ttyACM1") << false << true;
  }

  void followsTheBoardToItsBootloaderAndBack() {
    QFETCH(QString, bootloaderName);
    QFETCH(bool, inBootloader);
    QFETCH(bool, chosenLater);
    const TempDir folder("tarvex-avr109-window", &QTest::currentTestFailed);
    const std::string dir = folder.Path();
    const std::string boardDir = dir + "/board";
    std::filesystem::create_directories(boardDir);
    const QByteArray image = PatternBytes(3000, 5);
    WriteFile(QString::fromStdString(dir + "/app.hex"), HexText(image));

    // Touched boards come twice: the Reset button touches the board for the next.
    std::vector<std::string> options = {"--bootloader-name", bootloaderName.toStdString(), "--reenumerate-ms", "200",
                                        "--sessions", inBootloader ? "1" : "2"};
    if (inBootloader) options.push_back("--start-in-bootloader");
    CaterinaProcess board(kTarget, boardDir, options);
    const QString sketch = QString::fromStdString(boardDir + "/ttyACM0");
    const QString bootloader = QString::fromStdString(boardDir + "/") + bootloaderName;
    QVERIFY(board.Await(inBootloader ? "APPEARED bootloader" : "APPEARED sketch"));

    const QString settings = QString::fromStdString(dir + "/tarvex.INI");
    WriteFile(settings, QStringLiteral("[Comm]\nPort=%1\nBaudRate ItemIndex=11\nProtocol=%2\n[File]\nFlash Dir=%3\n")
                            .arg(sketch, chosenLater ? QStringLiteral("Tarvex") : QStringLiteral("AVR109"),
                                 QString::fromStdString(dir + "/app.hex"))
                            .toUtf8());
    {
      // The window lists the board's folder as a system lists its USB ports, beside
      // another port, which must not take the sketch's place while the board is away.
      Tool tool(settings, {QStringLiteral("ttyS9")}, {}, false,
                [&](FakeLister& lister) { lister.Folder = QString::fromStdString(boardDir); });
      TBootMain& w = *tool.main;
      BoxAtEachLine box(w);
      w.Outputs().AddListener(&box);
      if (chosenLater) {
        QVERIFY(w.Ticking());  // ours listened for on the sketch's port
        w.ProtocolComboBox->setCurrentIndex(w.ProtocolComboBox->findText(QStringLiteral("AVR109")));
        w.ProtocolComboBoxChange();
      }
      QCOMPARE(w.ProtocolComboBox->currentText(), QStringLiteral("AVR109"));
      const QString back = QString::fromStdString(SketchBackText(sketch.toStdString()));
      QTRY_VERIFY2_WITH_TIMEOUT(tool.Log().contains(back) || !w.Outputs().StatusDefaultColor(),
                                qPrintable(tool.Log().join('|')), 30000);
      const QStringList log = tool.Log();
      QVERIFY2(log.contains(back), qPrintable(log.join('|')));
      const QString touched = QString::fromStdString(TouchedText(sketch.toStdString()));
      const QString followed =
          QString::fromStdString(FollowedText(sketch.toStdString(), bootloader.toStdString(), bootloader == sketch));
      if (inBootloader) {
        QVERIFY2(log.filter(QStringLiteral("touched")).isEmpty(), qPrintable(log.join('|')));
        QVERIFY2(log.filter(QStringLiteral("the bootloader's port is")).isEmpty(), qPrintable(log.join('|')));
      } else {
        QVERIFY2(log.indexOf(touched) > 0, qPrintable(log.join('|')));  // after "Open Serial Port......"
        QCOMPARE(log.indexOf(followed), log.indexOf(touched) + 1);
        QCOMPARE(box.At(followed), bootloader);
      }
      QCOMPARE(log.first(), QStringLiteral("Open Serial Port......"));
      // The box showed the bootloader's port while the board was programmed.
      QCOMPARE(box.At(QStringLiteral("Sending Page #0")), bootloader);
      QCOMPARE(box.At(QStringLiteral("All Done in : ")), bootloader);
      QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
      QCOMPARE(w.InfoFields[0]->text(), QStringLiteral("ATmega32U4"));
      // The bootloader's port went with the board; the sketch's is back in the box.
      QVERIFY(log.indexOf(QStringLiteral("Close Serial Port......")) < log.indexOf(back));
      QCOMPARE(w.SerialPortComboBox->currentText(), sketch);
      QCOMPARE(w.Selection().PortName, sketch);
      QCOMPARE(w.CommOpenButton->text(), QStringLiteral("Serial Port Enable"));
      QVERIFY(tool.messages.empty());
      if (!inBootloader) {
        // The next board: the Reset button touches the sketch's port again.
        const QByteArray second = PatternBytes(2000, 9);
        WriteFile(QString::fromStdString(dir + "/app.hex"), HexText(second));
        QTest::mouseClick(w.ResetButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(tool.Log().contains(back) || !w.Outputs().StatusDefaultColor(), 30000);
        const QStringList next = tool.Log();
        QVERIFY2(next.indexOf(touched) == 1 && next.indexOf(followed) == 2, qPrintable(next.join('|')));
        QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
        QCOMPARE(w.SerialPortComboBox->currentText(), sketch);
        QVERIFY(board.Await("DONE"));
        const std::vector<uint8_t> flash = ReadBytes(boardDir + "/out/session-2/flash.bin");
        QVERIFY(flash.size() == 32768 && std::equal(second.begin(), second.end(), flash.begin(), SameByte));
      }
      w.Outputs().RemoveListener(&box);
    }
    if (inBootloader) QVERIFY(board.Await("DONE"));
    const std::string dump = boardDir + (inBootloader ? "/out/flash.bin" : "/out/session-1/flash.bin");
    const std::vector<uint8_t> flash = ReadBytes(dump);
    QCOMPARE(flash.size(), size_t{32768});
    QVERIFY(std::equal(image.begin(), image.end(), flash.begin(), SameByte));
    QCOMPARE(IniFile(settings).ReadString("Comm", "Port", QString()), sketch);
  }

  // No bootloader's port after the touch: the advice in the log and on the status line,
  // the port closed, the sketch's name kept.
  void noBootloaderPortSaysWhatToDo() {
    const TempDir folder("tarvex-avr109-window", &QTest::currentTestFailed);
    const std::string boardDir = folder.Path() + "/board";
    std::filesystem::create_directories(boardDir);
    CaterinaProcess board(kTarget, boardDir, {"--reenumerate-ms", "15000"});
    const QString sketch = QString::fromStdString(boardDir + "/ttyACM0");
    QVERIFY(board.Await("APPEARED sketch"));
    const QString settings = QString::fromStdString(folder.Path() + "/tarvex.INI");
    WriteFile(settings, QStringLiteral("[Comm]\nPort=%1\nProtocol=AVR109\n").arg(sketch).toUtf8());
    Tool tool(settings, {}, {}, false, [&](FakeLister& lister) { lister.Folder = QString::fromStdString(boardDir); });
    TBootMain& w = *tool.main;
    const QString advice =
        QString::fromStdString(NoBootloaderPortText(sketch.toStdString(), 8000, "the CommPort box"));
    QTRY_VERIFY_WITH_TIMEOUT(tool.Log().contains(advice), 15000);
    QVERIFY(advice.startsWith(QStringLiteral("no bootloader's port appeared within 8 s of the 1200-baud touch of ")));
    QVERIFY(advice.contains(QStringLiteral("(the CommPort box lists the ports)")));
    QCOMPARE(w.Status->text(), advice);
    QVERIFY(!w.Outputs().StatusDefaultColor());
    QCOMPARE(tool.Log().last(), QStringLiteral("Close Serial Port......"));
    QCOMPARE(w.CommOpenButton->text(), QStringLiteral("Serial Port Enable"));
    QCOMPARE(w.Selection().PortName, sketch);
    QVERIFY(board.Await("TOUCHED " + sketch.toStdString()));
  }
};

QTEST_MAIN(Avr109WindowTest)
#include "Avr109WindowTest.moc"
