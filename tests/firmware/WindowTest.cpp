// The window programs a simulated chip with the bootloader of firmware/: flash,
// EEPROM and the lock bits chosen in the lock-bit form, driven as a user would.

#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "Look.h"
#include "SimSupport.h"
#include "UiTestSupport.h"

using namespace tarvex;
using namespace tarvex::test;

// Drives the programming window against a simulated board and compares what the chip ends up
// holding with what the images call for. Both tests start the board first, because its
// pseudo-terminal's name goes into the settings file, and write that file before the tool that
// reads it is built. Clicks then choose what to program, and the board's "DONE" line marks when
// the dumped memories can be read. The first test also goes through the lock-bit form; the second
// repeats the run for each row of its data table.
class FirmwareWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InstallFontSubstitutes(); }

  void windowProgramsTheSimulatedChip() {
    const std::string chipName = "atmega328p";
    if (!kWhySkip.empty()) QSKIP(kWhySkip.c_str());
    if (!std::filesystem::exists(FirmwareElf(chipName))) QSKIP("no firmware build for the atmega328p");
    const tarvex::test::Chip& chip = ChipNamed(chipName);
    TempDir tmp{"tarvex-fw-test"};
    // Declared after the temporary directory, so the board is destroyed before the directory it
    // was given.
    SimBoard board({"--mcu", chipName, FirmwareElf(chipName), "--time-limit", "60"}, tmp.Path(), "board");
    QVERIFY(board.Started());
    const QString hex = QString::fromStdString(kImageDir + "/app-atmega328p.hex");
    const QString eep = QString::fromStdString(kImageDir + "/app-atmega328p.eep");
    const QString settings = QString::fromStdString(tmp.Path() + "/tarvex.INI");
    // The three-argument arg() fills all the places in one pass, so a path that itself holds "%2"
    // is not substituted again.
    WriteFile(settings, QStringLiteral("[Comm]\nPort=%1\nBaudRate ItemIndex=11\n[File]\nFlash Dir=%2\nEEprom Dir=%3\n")
                            .arg(QString::fromStdString(board.Pty()), hex, eep)
                            .toUtf8());

    Tool tool(settings, {QString::fromStdString(board.Pty())});
    TBootMain& w = *tool.main;
    QVERIFY(w.ProtocolEngine().FlashEnabled());
    // An explicit point near the left edge, since mouseClick otherwise aims at the widget's
    // centre.
    QTest::mouseClick(w.EepromProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QTest::mouseClick(w.LockBitProgram, Qt::LeftButton, {}, QPoint(8, 11));
    // Queued before the click that opens the form: that click does not return while the modal form
    // is open, so the choices have to be made from the form's own event loop.
    QTimer::singleShot(0, [] {
      QWidget* modal = nullptr;
      // Polls for up to about a second (200 waits of 5 ms). No modal widget, or one of another
      // type, leaves the cast null.
      for (int i = 0; i < 200 && !(modal = QApplication::activeModalWidget()); ++i) QTest::qWait(5);
      auto* form = qobject_cast<TLockBits*>(modal);
      QVERIFY(form);
      QTest::mouseClick(form->findChild<QWidget*>(QStringLiteral("ApplicationRadioGroupItem1")), Qt::LeftButton);
      QTest::mouseClick(form->findChild<QWidget*>(QStringLiteral("BootLoaderRadioGroupItem1")), Qt::LeftButton);
      QTest::mouseClick(form->CloseBitBtn, Qt::LeftButton);
    });
    QTest::mouseClick(w.LockBitButton, Qt::LeftButton);

    // The chip leads: flash, EEPROM, lock bits, then "@"; the harness dumps at that moment.
    bool done = false;
    std::string line;
    // The macro evaluates this again and again, and NextLine uses up a line each time. Once "DONE"
    // is seen, done stays true and nothing more is read. The short wait of 0.01 lets the window's
    // events run between tries.
    QTRY_VERIFY_WITH_TIMEOUT((done = done || (board.NextLine(line, 0.01) && line == "DONE")), 60000);
    // The board's "DONE" can come before the window has handled the last bytes, so the log gets a
    // wait of its own.
    QTRY_VERIFY2(tool.Log().contains(QStringLiteral("Application Code Runing!!!")), qPrintable(tool.Log().join('|')));
    const QStringList log = tool.Log();
    // 0xEB is 1110 1011: bit 2, of the application section's lock bits, and bit 4, of the boot
    // section's, are cleared.
    QVERIFY(log.contains(QStringLiteral("Sending LockBits......0xEB")));
    // The time varies, so a pattern matches it; exactly one match also rules out a second run.
    QVERIFY(log.filter(QRegularExpression(QStringLiteral("^All Done in : \\d+ms$"))).size() == 1);
    QVERIFY(log.filter(QRegularExpression(QStringLiteral("^EEPROM Program Done in : \\d+ms$"))).size() == 1);
    QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
    // The 328P sends the ATmega168's device code with its own sizes: the pair names it.
    const QStringList fields{"ATmega328P", "128 Bytes", "512 Words", "32k Bytes", "1k Bytes"};
    for (int i = 0; i < 5; ++i) QCOMPARE(w.InfoFields[i]->text(), fields[i]);

    const std::vector<uint8_t> flash = ReadBytes(board.Out() + "/flash.bin");
    // The boot image is part of the expectation, so damage to the bootloader shows as well.
    const std::vector<uint8_t> wantFlash =
        ExpectedFlash(chip, kImageDir + "/app-atmega328p.bin", kImageDir + "/boot-atmega328p.bin");
    QVERIFY2(flash == wantFlash, FirstDifference(flash, wantFlash).c_str());
    const std::vector<uint8_t> eeprom = ReadBytes(board.Out() + "/eeprom.bin");
    const std::vector<uint8_t> wantEeprom = ExpectedEeprom(chip, kImageDir + "/app-atmega328p.eep.bin");
    QVERIFY2(eeprom == wantEeprom, FirstDifference(eeprom, wantEeprom).c_str());
    // The log only tells what the window sent; this is what the chip holds.
    QCOMPARE(Trimmed(ReadText(board.Out() + "/lock.txt")), std::string("0xEB"));
    QCOMPARE(SimValue(board.Out(), "uart_overruns"), 0.0);
    QCOMPARE(SimValue(board.Out(), "rww_busy_reads"), 0.0);
  }

  // The chips of printer and custom boards: the ATmega324P, 644P and 1284P send codes of
  // their own (their sizes repeat the ATmega32's, 64's and 128's), the 1281 its old one.
  void windowNamesTheChipsOfPrinterAndCustomBoards_data() {
    // Qt Test pairs this table with the test by the "_data" suffix, and QFETCH needs the same
    // column names and types.
    QTest::addColumn<QString>("mcu");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("atmega324p") << "atmega324p"
                                << QStringList{"ATmega324P", "128 Bytes", "512 Words", "32k Bytes", "1k Bytes"};
    QTest::newRow("atmega644p") << "atmega644p"
                                << QStringList{"ATmega644P", "256 Bytes", "512 Words", "64k Bytes", "2k Bytes"};
    QTest::newRow("atmega1284p") << "atmega1284p"
                                 << QStringList{"ATmega1284P", "256 Bytes", "512 Words", "128k Bytes", "4k Bytes"};
    // Its four sizes equal the ATmega1284P's, so only the name tells these two rows apart.
    QTest::newRow("atmega1281") << "atmega1281"
                                << QStringList{"ATmega1281", "256 Bytes", "512 Words", "128k Bytes", "4k Bytes"};
  }

  // Runs once per row, with a new board, directory and window each time; a skip ends only its own
  // row.
  void windowNamesTheChipsOfPrinterAndCustomBoards() {
    QFETCH(QString, mcu);
    QFETCH(QStringList, fields);
    const std::string chipName = mcu.toStdString();
    if (!kWhySkip.empty()) QSKIP(kWhySkip.c_str());
    if (!std::filesystem::exists(FirmwareElf(chipName))) QSKIP("no firmware build for this chip");
    const tarvex::test::Chip& chip = ChipNamed(chipName);
    TempDir tmp{"tarvex-fw-test"};
    SimBoard board({"--mcu", chipName, FirmwareElf(chipName), "--time-limit", "60"}, tmp.Path(), "board");
    QVERIFY(board.Started());
    // The common stem: ".hex" and ".eep" go to the tool, ".bin" and ".eep.bin" to the
    // expectations.
    const std::string app = kImageDir + "/app-" + chipName;
    const QString settings = QString::fromStdString(tmp.Path() + "/tarvex.INI");
    WriteFile(settings, QStringLiteral("[Comm]\nPort=%1\nBaudRate ItemIndex=11\n[File]\nFlash Dir=%2\nEEprom Dir=%3\n")
                            .arg(QString::fromStdString(board.Pty()), QString::fromStdString(app + ".hex"),
                                 QString::fromStdString(app + ".eep"))
                            .toUtf8());

    Tool tool(settings, {QString::fromStdString(board.Pty())});
    TBootMain& w = *tool.main;
    // Lock bits are not clicked here, so no form opens.
    QTest::mouseClick(w.EepromProgram, Qt::LeftButton, {}, QPoint(8, 11));
    bool done = false;
    std::string line;
    QTRY_VERIFY_WITH_TIMEOUT((done = done || (board.NextLine(line, 0.01) && line == "DONE")), 60000);
    QTRY_VERIFY2(tool.Log().contains(QStringLiteral("Application Code Runing!!!")), qPrintable(tool.Log().join('|')));
    for (int i = 0; i < 5; ++i) QCOMPARE(w.InfoFields[i]->text(), fields[i]);
    QVERIFY2(tool.Log().filter(QStringLiteral("Unknown")).isEmpty(), qPrintable(tool.Log().join('|')));

    const std::vector<uint8_t> flash = ReadBytes(board.Out() + "/flash.bin");
    const std::vector<uint8_t> wantFlash = ExpectedFlash(chip, app + ".bin", kImageDir + "/boot-" + chipName + ".bin");
    QVERIFY2(flash == wantFlash, FirstDifference(flash, wantFlash).c_str());
    const std::vector<uint8_t> eeprom = ReadBytes(board.Out() + "/eeprom.bin");
    const std::vector<uint8_t> wantEeprom = ExpectedEeprom(chip, app + ".eep.bin");
    QVERIFY2(eeprom == wantEeprom, FirstDifference(eeprom, wantEeprom).c_str());
    QCOMPARE(SimValue(board.Out(), "uart_overruns"), 0.0);
  }
};

// Supplies main() with a QApplication; the moc output is included below because the Q_OBJECT class
// lives in a source file.
QTEST_MAIN(FirmwareWindowTest)
#include "WindowTest.moc"
