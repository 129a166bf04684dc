// The main window on real ptys: the virtual target or a bare pty on the far end.

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "GaugeWidget.h"
#include "Look.h"
#include "SettingsFile.h"
#include "Uabout.h"
#include "UiTestSupport.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// The multi-argument arg() fills the three places in one pass, so a percent sign in a path is not
// taken for a place. comm lands inside [Comm] directly before [File], so it must end in a newline.
// extra comes after the Flash Dir line, so it needs its own section header, or its keys would
// count as [File] keys.
QString Ini(const QString& port, const QString& flash = {}, const QString& extra = {}, const QString& comm = {}) {
  return QStringLiteral("[Comm]\nPort=%1\n%3[File]\nFlash Dir=%2\n").arg(port, flash, comm) + extra;
}
// The virtual target's rate (its default), where the window's default is 1200: a host
// at another rate than the board's hears garbled bytes.
const QString kTargetRate = QStringLiteral("BaudRate ItemIndex=11\nBaudRate=115200\n");

// Records what the gauge drew at every change.
class GaugeRecorder : public OutputListener {
 public:
  // The recorder enters itself as a listener here and takes itself out in its destructor, so it
  // must go before the window does. Declared after the Tool in a test, it is destroyed first.
  explicit GaugeRecorder(TBootMain& w) : window(w) { w.Outputs().AddListener(this); }
  ~GaugeRecorder() override { window.Outputs().RemoveListener(this); }
  // The text is read from the widget rather than from the outputs, so the list holds what the
  // window showed. Tests need this history because the gauge's text is hidden again when a run
  // ends.
  void GaugeChanged() override { texts << window.Progress->Text(); }
  TBootMain& window;
  QStringList texts;
};

// Runs fn once the next modal window is up.
void WhenModal(std::function<void(QWidget*)> fn) {
  // The call that opens a dialog blocks until it closes, so WhenModal has to come before it: the
  // zero timer then fires from an event loop, usually the dialog's own. If it fires early, up to
  // 200 waits of 5 ms give the dialog about a second to appear, after which fn gets null. fn must
  // close the dialog, or the caller never goes on. A QVERIFY inside fn leaves only fn, not the
  // test.
  QTimer::singleShot(0, [fn] {
    QWidget* modal = nullptr;
    for (int i = 0; i < 200 && !(modal = QApplication::activeModalWidget()); ++i) QTest::qWait(5);
    fn(modal);
  });
}

}  // namespace

// Each slot builds its own window from a settings file it writes first, and the order matters: the
// window reads the file while it is constructed and saves to the same path when it goes. A test
// that inspects the saved file, or writes a new one for a second window, therefore ends the first
// window's scope beforehand.
class TBootMainTest : public QObject {
  Q_OBJECT

 private:
  // One folder serves the whole run, so HEX files stay behind from test to test; init() clears
  // away only the settings file. Names such as run.hex and bench.hex are used by two tests, and
  // each writes its own bytes before reading.
  QTemporaryDir dir;
  QString SettingsPath() const { return dir.filePath(QStringLiteral("tarvex.INI")); }
  // Gives back the full path, which is what the settings and the file boxes hold. A file already
  // there under the name is replaced.
  QString WriteHex(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    WriteFile(path, HexText(bytes));
    return path;
  }

 private slots:
  void initTestCase() { InstallFontSubstitutes(); }
  // The window of the test before has saved its settings at this path. Left there, they would give
  // a test that writes none a remembered port and rate. With no file yet, remove() just returns
  // false.
  void init() { QFile::remove(SettingsPath()); }

  // No rate is given to Ini(), so this also fixes the defaults: Flash ticked, EEPROM and lock bits
  // off, 1200 baud, and the target fields at their placeholders until a board reports itself.
  void startUpOpensTheRememberedPortAndChecksTheFlashFile() {
    RawPty pty;
    const QString hex = WriteHex(QStringLiteral("start.hex"), PatternBytes(100));
    WriteFile(SettingsPath(), Ini(pty.Path(), hex).toUtf8());
    Tool tool(SettingsPath(), {QStringLiteral("ttyS0"), pty.Path()});
    TBootMain& w = *tool.main;

    QCOMPARE(w.windowTitle(), QStringLiteral("Tarvex V1.07"));
    QCOMPARE(w.size(), QSize(715, 700));
    // Equal minimum and maximum sizes are what keep the user from resizing the window; the missing
    // maximize button goes with that.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(w.Selection().PortName, pty.Path());
    QCOMPARE(w.SerialPortComboBox->currentText(), pty.Path());
    // The remembered port is one of the two listed, so it must be selected where it stands and not
    // added a second time.
    QCOMPARE(w.SerialPortComboBox->count(), 2);
    QVERIFY(w.ProtocolEngine().PortOpen());
    QVERIFY(w.ProtocolEngine().ReadReady());
    QVERIFY(w.Ticking());
    QCOMPARE(w.CommOpenButton->text(), QStringLiteral("Serial Port Disable"));
    QVERIFY(w.CommMonitorButton->isEnabled());
    // The whole log is compared, so the order counts too: the port is opened before the flash file
    // is checked.
    QCOMPARE(tool.Log(), (QStringList{"Open Serial Port......", "Open Flash Hex File"}));
    QCOMPARE(w.Status->text(), QStringLiteral("Ready, Waiting for target"));
    QCOMPARE(w.FlashFileLists->text(), hex);
    QVERIFY(w.ProtocolEngine().FlashEnabled() && !w.ProtocolEngine().EepromEnabled() && !w.ProtocolEngine().LockBitsEnabled());
    QVERIFY(w.FlashProgram->isChecked());
    QVERIFY(w.ReloadCheckBox->isChecked() && !w.ReloadCheckBox->isEnabled());
    QCOMPARE(w.BaudRateComboBox->currentText(), QStringLiteral("1200bps"));
    QCOMPARE(w.Selection().BaudRate, 1200);
    for (QLabel* field : w.InfoFields) QCOMPARE(field->text(), QStringLiteral("xxxx"));
    QCOMPARE(w.Progress->Text(), QString());
    QCOMPARE(w.Progress->FilledWidth(), 0);
    QVERIFY(tool.messages.empty());
    // isHidden() asks whether this widget itself was hidden. isVisible() would also be false
    // merely because the window around it is not on the screen.
    QVERIFY(w.findChild<QWidget*>(QStringLiteral("CommListBox"))->isHidden());
  }

  // The lister names no port at all here, so the box can have the path only from the settings. A
  // plain name such as ttyGONE9, in noPortsAtStartTriesTheRememberedNameAndSaysSo, is tried but
  // not put in the box.
  void aRememberedDevicePathIsOfferedThoughTheSystemDoesNotListIt() {
    RawPty pty;
    WriteFile(SettingsPath(), Ini(pty.Path()).toUtf8());
    Tool tool(SettingsPath(), {}, {}, true);
    QCOMPARE(tool.main->Selection().PortName, pty.Path());
    QVERIFY(tool.main->ProtocolEngine().PortOpen());
    QCOMPARE(tool.main->SerialPortComboBox->currentText(), pty.Path());
  }

  // A simulated board that goes away takes its pty with it: the box keeps the path,
  // as the settings will, for the board started again at that path.
  void aRememberedDevicePathStaysWhenItsBoardGoesAway() {
    RawPty pty;
    const QString path = pty.Path();
    WriteFile(SettingsPath(), Ini(path).toUtf8());
    Tool tool(SettingsPath(), {}, {}, true);
    QVERIFY(tool.main->ProtocolEngine().PortOpen());
    pty.Close();
    QTRY_COMPARE_WITH_TIMEOUT(tool.main->CommOpenButton->text(), QStringLiteral("Serial Port Enable"), 5000);
    // Makes sure the path is gone from the disk before the refresh: the name must survive while it
    // is neither listed nor present.
    QVERIFY(!QFileInfo::exists(path));
    tool.main->RefreshPortList();
    QCOMPARE(tool.main->Selection().PortName, path);
    QCOMPARE(tool.main->SerialPortComboBox->currentText(), path);
  }

  // A line too long for the Message list is cut short with an ellipsis, and read
  // whole as its tooltip.
  void aLongMessageLineIsReadable() {
    Tool tool(SettingsPath(), {QStringLiteral("ttyS0")});
    // With the words around it the line has 6 + 400 + 4 = 410 characters. The markers at both ends
    // show that the tooltip was cut at neither.
    const std::string line(400, 'x');
    tool.main->Outputs().AddMessage("start " + line + " end");
    QListWidget* list = tool.main->Message;
    // Starting up may log lines of its own, so the one just added is looked up as the last row.
    QListWidgetItem* item = list->item(list->count() - 1);
    QCOMPARE(item->toolTip(), QString::fromStdString("start " + line + " end"));
    QCOMPARE(list->textElideMode(), Qt::ElideRight);
    QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  }

  // One failed attempt gives exactly one message of kind Error, and neither the log nor the button
  // may suggest that a port was opened.
  void noPortsAtStartTriesTheRememberedNameAndSaysSo() {
    WriteFile(SettingsPath(), Ini(QStringLiteral("ttyGONE9")).toUtf8());
    Tool tool(SettingsPath(), {});
    QCOMPARE(tool.main->Selection().PortName, QStringLiteral("ttyGONE9"));
    // With no port listed the rate stays 0 although the rate box has its default row.
    // settingsAreWrittenAtExitInTheirOrder finds the same pair in the file: ItemIndex=4 beside
    // BaudRate=0.
    QCOMPARE(tool.main->Selection().BaudRate, 0);
    QCOMPARE(tool.main->SerialPortComboBox->count(), 0);
    QCOMPARE(tool.messages.size(), size_t(1));
    QCOMPARE(tool.messages[0].kind, MessageKind::Error);
    // The first line as it always was, the system's reason below it.
    QCOMPARE(tool.messages[0].text, QStringLiteral("Error Opening ttyGONE9\nNo such file or directory"));
    QVERIFY(tool.Log().isEmpty());
    QCOMPARE(tool.main->CommOpenButton->text(), QStringLiteral("Serial Port Enable"));
    QVERIFY(!tool.main->ProtocolEngine().PortOpen());
  }

  void thePortListShowsEachPortsDescription() {
    Tool tool(SettingsPath(), {QStringLiteral("ttyUSB0"), QStringLiteral("ttyS0")});
    // The window has already read the list by now, so the description reaches the box only through
    // the refresh that follows.
    tool.lister->Descriptions[QStringLiteral("ttyUSB0")] = QStringLiteral("FT232R USB UART");
    tool.main->RefreshPortList();
    QComboBox* box = tool.main->SerialPortComboBox;
    QCOMPARE(box->itemText(0), QStringLiteral("ttyUSB0"));  // the name alone: it is PortName
    QCOMPARE(box->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("FT232R USB UART"));
    QCOMPARE(box->itemData(1, Qt::ToolTipRole).toString(), QString());
    // The list draws the description beside the name.
    const QAbstractItemModel* model = box->model();
    // The two rows differ by the description and by two letters of the name. Asking for the width
    // of "FT232R USB" on top of the bare row is far more than those two letters can account for,
    // so the description must be part of the measured row.
    const int withDescription = box->view()->sizeHintForIndex(model->index(0, 0)).width();
    const int bare = box->view()->sizeHintForIndex(model->index(1, 0)).width();
    QVERIFY2(withDescription > bare + box->fontMetrics().horizontalAdvance(QStringLiteral("FT232R USB")),
             qPrintable(QStringLiteral("%1 vs %2").arg(withDescription).arg(bare)));
  }

  // A list with one empty name is not an empty list: it gives a plain Box message, where no ports
  // at all give an Error from the attempt to open. Only the first message is judged, as others may
  // follow it.
  void anEmptyListedNameSaysNoFinePort() {
    Tool tool(SettingsPath(), {QString()});
    QVERIFY(tool.messages.size() >= 1);
    QCOMPARE(tool.messages[0].kind, MessageKind::Box);
    QCOMPARE(tool.messages[0].text, QStringLiteral("No fine port...... Please check port!"));
  }

  void wholeFlashRunDrivenByTheTarget() {
    // The target has to run before the window is built, because its pty's path goes into the
    // settings. The start delay leaves the window time to open that port.
    TargetProcess target({"--device", "ATmega8", "--wants", "flash", "--start-delay-ms", "300"});
    QVERIFY(target.Started());
    // 1000 bytes in pages of 64 are 15.6 pages, so 16 are sent, #0 to #15, and the log counts 16 *
    // 64 = 1024 bytes.
    const QByteArray image = PatternBytes(1000, 7);
    const QString hex = WriteHex(QStringLiteral("run.hex"), image);
    WriteFile(SettingsPath(), Ini(target.Pty(), hex, {}, kTargetRate).toUtf8());
    Tool tool(SettingsPath(), {target.Pty()});
    GaugeRecorder gauge(*tool.main);
    QVERIFY2(target.WaitDone(), qPrintable(target.Output()));
    // The target may be done while its last bytes still wait to be read by the window, so the
    // final log line is waited for and not expected at once.
    QTRY_VERIFY2(tool.Log().contains(QStringLiteral("Application Code Runing!!!")), qPrintable(tool.Log().join('|')));

    TBootMain& w = *tool.main;
    const QStringList log = tool.Log();
    QCOMPARE(log.value(0), QStringLiteral("Open Serial Port......"));
    QVERIFY(log.contains(QStringLiteral("Flash Hex File OK 1024 Bytes")));
    // Each page's line must stand after the one before it. A missing line gives -1, which is not
    // greater than at, so even page 0 cannot be absent unnoticed. After the loop, at is the row of
    // page 15 and the two closing lines are found relative to it.
    int at = -1;
    for (int page = 0; page < 16; ++page) {
      const int next = log.indexOf(QStringLiteral("Sending Page #%1").arg(page));
      QVERIFY2(next > at, qPrintable(QStringLiteral("page %1").arg(page)));
      at = next;
    }
    QVERIFY(!log.contains(QStringLiteral("Sending Page #16")));
    // The time differs from run to run, so only its form is checked. value() gives an empty string
    // past the end of the list, so a log that is too short fails the comparison instead of
    // stopping the program.
    QVERIFY(QRegularExpression(QStringLiteral("^All Done in : \\d+ms$")).match(log.value(at + 1)).hasMatch());
    QCOMPARE(log.value(at + 2), QStringLiteral("Application Code Runing!!!"));
    // The target's exit takes its pty away: the link closes, and says so.
    QTRY_COMPARE(tool.Log().last(), QStringLiteral("Close Serial Port......"));
    QCOMPARE(w.Status->text(), QStringLiteral("Succesful finished, Waiting for next target"));
    const QStringList fields{"ATmega8", "64 Bytes", "1k Words", "8k Bytes", "512 Bytes"};
    for (int i = 0; i < 5; ++i) QCOMPARE(w.InfoFields[i]->text(), fields[i]);
    // Both steps have passed by now and the text is empty again; only the recorder still has them.
    // Half is met exactly, after 8 of the 16 pages.
    QVERIFY(gauge.texts.contains(QStringLiteral("50%")));
    QVERIFY(gauge.texts.contains(QStringLiteral("100%")));
    QCOMPARE(w.Progress->Text(), QString());  // "@" hides the text and resets the bar
    QCOMPARE(w.Outputs().Progress().Progress(), 0);
    QCOMPARE(w.Message->currentRow(), w.Message->count() - 1);

    const QByteArray flash = ReadFile(target.OutDir() + QStringLiteral("/flash.bin"));
    QCOMPARE(flash.size(), 8 * 1024);
    // The image fills bytes 0 to 999 and the last page ends at 1023. From 1024 on the flash must
    // still be erased, which shows that no page went beyond the sixteenth.
    QCOMPARE(flash.left(1000), image);
    QCOMPARE(flash.mid(1024), QByteArray(8 * 1024 - 1024, '\xFF'));
  }

  // A newer bootloader's chip, with a code of the extension this window has no row for:
  // the Device field and the log name the code, and the board is programmed by its sizes.
  void aDeviceCodeTheWindowDoesNotKnowIsNamedAndTheBoardProgrammed() {
    TargetProcess target({"--device", "ATmega644P", "--device-code", "0x8F", "--wants", "flash", "--start-delay-ms",
                          "300"});
    QVERIFY(target.Started());
    const QByteArray image = PatternBytes(3000, 5);
    // 3000 bytes at the 256-byte pages this target reports make 12 pages, the last one partly
    // filled.
    const QString hex = WriteHex(QStringLiteral("run.hex"), image);
    WriteFile(SettingsPath(), Ini(target.Pty(), hex, {}, kTargetRate).toUtf8());
    Tool tool(SettingsPath(), {target.Pty()});
    QVERIFY2(target.WaitDone(), qPrintable(target.Output()));
    QTRY_VERIFY2(tool.Log().contains(QStringLiteral("Application Code Runing!!!")), qPrintable(tool.Log().join('|')));
    const QStringList log = tool.Log();
    // The count must be exactly 1: the code is reported once in the run, not with each page or
    // request.
    QCOMPARE(log.count(QStringLiteral("Unknown device code 0x8F: this Tarvex does not know the chip; it is served by "
                                      "the sizes the target reports")),
             1);
    // Only the name is replaced by the code. The four sizes come from the target, and the flash
    // compared below shows that they were enough to program it.
    const QStringList fields{"Unknown (0x8F)", "256 Bytes", "4k Words", "64k Bytes", "2k Bytes"};
    for (int i = 0; i < 5; ++i) QCOMPARE(tool.main->InfoFields[i]->text(), fields[i]);
    const QByteArray flash = ReadFile(target.OutDir() + QStringLiteral("/flash.bin"));
    QCOMPARE(flash.left(3000), image);
  }

  // [Production] of the settings file: each board of ours gets the next number in its
  // flash and a record, and Target Information shows the next number and the yield.
  void aBenchInTheSettingsNumbersEachBoardAndCountsIt() {
    // One target process plays two boards in a row through the same pty, so the window has to
    // number and count the second without being restarted.
    TargetProcess target({"--device", "ATmega8", "--wants", "flash", "--sessions", "2", "--start-delay-ms", "300"});
    QVERIFY(target.Started());
    const QString hex = WriteHex(QStringLiteral("bench.hex"), PatternBytes(100, 3));
    const QString next = dir.filePath(QStringLiteral("next"));
    const QString log = dir.filePath(QStringLiteral("boards.jsonl"));
    // The image ends at byte 99 and the number goes to 0x200 (512), so the two do not overlap and
    // can be checked apart. dec:4 makes four decimal digits: 500 is stored as the text "0500".
    WriteFile(SettingsPath(), Ini(target.Pty(), hex,
                                  QStringLiteral("[Production]\nSerial=500\nSerial At=flash:0x200\nSerial Format=dec:4\n"
                                                 "Serial File=%1\nLog=%2\n").arg(next, log),
                                  kTargetRate)
                                  .toUtf8());
    Tool tool(SettingsPath(), {target.Pty()});
    TBootMain& w = *tool.main;
    QCOMPARE(w.SerialCaption->text(), QStringLiteral("Serial No :"));
    QCOMPARE(w.YieldCaption->text(), QStringLiteral("Boards :"));
    // Before any board has come the field already shows the first number to be given. After two
    // boards, 500 and 501 are used and it shows 502, as the file of the next number does.
    QCOMPARE(w.SerialField->text(), QStringLiteral("500"));
    QCOMPARE(w.YieldField->text(), QStringLiteral("0 good, 0 failed"));
    QVERIFY2(target.WaitDone(), qPrintable(target.Output()));
    QTRY_COMPARE(w.YieldField->text(), QStringLiteral("2 good, 0 failed"));
    QCOMPARE(w.SerialField->text(), QStringLiteral("502"));
    QCOMPARE(ReadFile(next), QByteArray("502\n"));
    for (int k = 1; k <= 2; ++k) {
      const QByteArray flash = ReadFile(target.OutDir() + QStringLiteral("/session-%1/flash.bin").arg(k));
      // Session 1 holds 499 + 1 = 500 as "0500", session 2 holds "0501". The image itself must be
      // the same in both.
      QCOMPARE(flash.mid(0x200, 4), QByteArray::number(499 + k).rightJustified(4, '0'));
      QCOMPARE(flash.left(100), PatternBytes(100, 3));
    }
    // Trimming takes off the newline after the last record; otherwise split() would add an empty
    // third entry.
    const QList<QByteArray> records = ReadFile(log).trimmed().split('\n');
    QCOMPARE(records.size(), 2);
    for (int k = 0; k < 2; ++k) {
      const QJsonObject record = QJsonDocument::fromJson(records[k]).object();
      // toString() is empty for a JSON number, so the serial must be stored as a string, and as
      // "500" without the zeros written to the flash.
      QCOMPARE(record.value("serial").toString(), QString::number(500 + k));
      QCOMPARE(record.value("result").toString(), QStringLiteral("ok"));
      QCOMPARE(record.value("port").toString(), target.Pty());
      QCOMPARE(record.value("chip").toString(), QStringLiteral("ATmega8"));
    }
  }

  // A bench the settings set up wrong touches no board, and says why.
  void aBenchSetUpWrongTouchesNoBoard() {
    TargetProcess target({"--device", "ATmega8", "--wants", "flash", "--start-delay-ms", "300"});
    QVERIFY(target.Started());
    const QString hex = WriteHex(QStringLiteral("bench.hex"), PatternBytes(100, 3));
    // 12x has digits in front but is not a number as a whole. It must be refused, not read as 12,
    // or boards would get a number nobody set.
    WriteFile(SettingsPath(), Ini(target.Pty(), hex, QStringLiteral("[Production]\nSerial=12x\nSerial At=eeprom:0\n"),
                                  kTargetRate)
                                  .toUtf8());
    Tool tool(SettingsPath(), {target.Pty()});
    const QString why = QStringLiteral("Serial=12x is not a number ([Production] of %1)").arg(SettingsPath());
    QVERIFY2(tool.Log().contains(why), qPrintable(tool.Log().join('|')));
    target.WaitDone();
    // Said again when the board comes, which gets nothing.
    QTRY_COMPARE(tool.Log().count(why), 2);
    QCOMPARE(tool.main->Status->text(), why);
    QCOMPARE(tool.main->YieldField->text(), QStringLiteral("0 good, 1 failed"));
    const QByteArray flash = ReadFile(target.OutDir() + QStringLiteral("/flash.bin"));
    // All 8192 bytes are still erased: the image is held back as well, not only the serial number.
    QCOMPARE(flash, QByteArray(8 * 1024, '\xFF'));
  }

  void resetSendsTheWholeTextWhenOpenAndOnlySaysSoWhenClosed() {
    RawPty pty;
    // 300 + 4 = 304 characters, more than a one-byte length could count, so a text cut short would
    // show in the comparison below.
    const QString text = QString(300, QLatin1Char('R')) + QStringLiteral("ESET");
    const QString hex = WriteHex(QStringLiteral("reset.hex"), PatternBytes(300));
    WriteFile(SettingsPath(), Ini(pty.Path(), hex, QStringLiteral("[Protocol]\nReset=") + text + "\n").toUtf8());
    Tool tool(SettingsPath(), {pty.Path()});
    TBootMain& w = *tool.main;
    QCOMPARE(w.ResetString, text);
    pty.Write("R(?");  // a flash transfer of 64-byte pages starts
    // The first page has to be read off here, or its bytes would stand before the reset text in
    // the next read. 300 bytes need 5 pages of 64, so the transfer is still under way when Reset
    // is pressed.
    QCOMPARE(pty.ReadAvailable(64 + 3).size(), 64 + 3);
    QVERIFY(w.ProtocolEngine().FlashBusy());
    QVERIFY(w.Progress->FilledWidth() > 0);

    QTest::mouseClick(w.ResetButton, Qt::LeftButton);
    QCOMPARE(pty.ReadAvailable(text.size()), text.toLatin1());
    // The log holds this one line only: Reset clears the lines before it, and the transfer in
    // progress is dropped along with the gauge's text and position.
    QCOMPARE(tool.Log(), QStringList{"Reset has been send"});
    QCOMPARE(w.Status->text(), QStringLiteral("Ready, Waiting for target"));
    QVERIFY(!w.ProtocolEngine().FlashBusy() && !w.ProtocolEngine().EepromBusy());
    QCOMPARE(w.Progress->Text(), QString());
    QCOMPARE(w.Outputs().Progress().Progress(), 0);

    // The button is a toggle, so this click closes the port. The far end of the pty stays open,
    // which lets the last check see that Reset on a closed port really sends nothing.
    QTest::mouseClick(w.CommOpenButton, Qt::LeftButton);
    QCOMPARE(tool.Log(), QStringList{"Close Serial Port......"});
    QCOMPARE(w.CommOpenButton->text(), QStringLiteral("Serial Port Enable"));
    QVERIFY(!w.CommMonitorButton->isEnabled());
    QTest::mouseClick(w.ResetButton, Qt::LeftButton);
    QCOMPARE(tool.Log(), QStringList{"Your comm port is close!"});
    QCOMPARE(w.Status->text(), QStringLiteral("Ready, Waiting for target"));
    QCOMPARE(pty.ReadAvailable(1, 100), QByteArray());
  }

  // The status line is red only when the outputs say its colour is not the default.
  void statusColourFollowsTheOutputs() {
    Tool tool(SettingsPath(), {});
    TBootMain& w = *tool.main;
    const QColor normal = QApplication::palette().color(QPalette::Text);
    // If the palette's own text colour were red, the comparisons below could not tell an alert
    // from the normal state.
    QVERIFY(normal != kRed);
    QVERIFY(w.Outputs().StatusDefaultColor());
    QCOMPARE(w.Status->palette().color(QPalette::Text), normal);
    w.Outputs().SetStatusColorAlert();
    w.Outputs().SetStatus("Error in HEX File Line #3");
    QCOMPARE(w.Status->palette().color(QPalette::Text), kRed);
    // No new text is set here: the change of colour alone has to reach the status line.
    w.Outputs().SetStatusColorDefault();
    QCOMPARE(w.Status->palette().color(QPalette::Text), normal);
  }

  void anEmptyResetKeySendsNothing() {
    RawPty pty;
    // A key that is present but empty is kept as empty. Only a missing key gives the default
    // RESET, as badValuesFallBackToTheDefaults shows.
    WriteFile(SettingsPath(), Ini(pty.Path(), {}, QStringLiteral("[Protocol]\nReset=\n")).toUtf8());
    Tool tool(SettingsPath(), {pty.Path()});
    QCOMPARE(tool.main->ResetString, QString());
    tool.main->ResetButtonClick();
    QCOMPARE(tool.Log(), QStringList{"Reset has been send"});
    QCOMPARE(pty.ReadAvailable(1, 150), QByteArray());
  }

  void optionBoxesSetTheEngineFlags() {
    Tool tool(SettingsPath(), {});
    TBootMain& w = *tool.main;
    // Flash starts ticked, so the click takes it off, while the same click ticks EEPROM. The point
    // near the left edge hits the box's indicator; the middle of a wide check box can lie beyond
    // its label, where a click does nothing.
    QTest::mouseClick(w.FlashProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QTest::mouseClick(w.EepromProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QVERIFY(!w.ProtocolEngine().FlashEnabled());
    QVERIFY(w.ProtocolEngine().EepromEnabled());
    QTest::mouseClick(w.LockBitProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QVERIFY(w.ProtocolEngine().LockBitsEnabled());
    QTest::mouseClick(w.LockBitProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QVERIFY(!w.ProtocolEngine().LockBitsEnabled());
    // The box is disabled, so the click must change nothing and it stays ticked.
    QTest::mouseClick(w.ReloadCheckBox, Qt::LeftButton, {}, QPoint(8, 11));
    QVERIFY(w.ReloadCheckBox->isChecked());
  }

  void lockBitFormChoicesReachTheTarget() {
    // Our bootloader takes lock bits only after a page or a record: a flash file with them.
    TargetProcess target({"--device", "ATmega16", "--wants", "flash,lock", "--start-delay-ms", "800"});
    QVERIFY(target.Started());
    const QString hex = WriteHex(QStringLiteral("locked.hex"), PatternBytes(200, 3));
    WriteFile(SettingsPath(), Ini(target.Pty(), hex, {}, kTargetRate).toUtf8());
    Tool tool(SettingsPath(), {target.Pty()});
    TBootMain& w = *tool.main;
    QTest::mouseClick(w.LockBitProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QString caption;
    bool modeDisabled = false;
    // The answers are noted in variables and compared after the form has closed. The checks below
    // thus run in the test itself, where a failure ends the test and not just the callback.
    WhenModal([&](QWidget* modal) {
      auto* form = qobject_cast<TLockBits*>(modal);
      QVERIFY(form);
      caption = form->windowTitle();
      modeDisabled = !form->ModeRadioGroup->isEnabled() && form->ModeRadioGroup->ItemIndex() == 0;
      QTest::mouseClick(form->findChild<QWidget*>(QStringLiteral("ApplicationRadioGroupItem2")), Qt::LeftButton);
      QTest::mouseClick(form->findChild<QWidget*>(QStringLiteral("BootLoaderRadioGroupItem1")), Qt::LeftButton);
      QTest::mouseClick(form->CloseBitBtn, Qt::LeftButton);
    });
    // This click returns only when the callback has pressed the form's close button, so caption
    // and modeDisabled are set when they are read.
    QTest::mouseClick(w.LockBitButton, Qt::LeftButton);
    QCOMPARE(caption, QStringLiteral("BootLoader Lock Bits to be program"));
    QVERIFY(modeDisabled);
    QVERIFY(!tool.lockBits->isVisible());
    QCOMPARE(tool.lockBits->ApplicationRadioGroup->ItemIndex(), 2);  // kept after closing
    QVERIFY2(target.WaitDone(), qPrintable(target.Output()));
    // 0xE3 is 1110 0011 in binary. In the AVR lock byte the application's choice 2 gives 00 in
    // bits 3 and 2, the boot loader's choice 1 gives 10 in bits 5 and 4, and the mode group,
    // disabled at its first item, leaves bits 1 and 0 at 11.
    QCOMPARE(ReadFile(target.OutDir() + QStringLiteral("/lock.txt")).trimmed(), QByteArray("0xE3"));
    QTRY_VERIFY(tool.Log().contains(QStringLiteral("Sending LockBits......0xE3")));
  }

  // Lock bits ticked with no file for Flash or EEPROM: said at once, the Reset button
  // sends nothing, and a board reset by hand gets 0xFF 0xFF for them too, so it starts
  // its application with "@" instead of stopping, and nothing is written or locked.
  void lockBitsWithNoFileAreRefused() {
    const QString text = QStringLiteral(
        "lock bits alone (the Lock bits box) are refused by our bootloader: it takes lock bits only from a host "
        "that has sent it a flash page or an EEPROM byte first, since a lock byte on its own is what noise on the "
        "line can make, so it would take nothing and start its application. Give the flash or EEPROM image with "
        "the lock bits (tick Flash or EEPROM and name its file)");
    {
      // The inner scope ends this window before the settings for the target are written. A window
      // saves its settings as it goes, and would otherwise put its own over them.
      RawPty pty;
      WriteFile(SettingsPath(), Ini(pty.Path()).toUtf8());
      Tool tool(SettingsPath(), {pty.Path()});
      TBootMain& w = *tool.main;
      QTest::mouseClick(w.LockBitProgram, Qt::LeftButton, {}, QPoint(8, 11));
      QTest::mouseClick(w.ResetButton, Qt::LeftButton);
      QCOMPARE(tool.Log(), QStringList{text});
      QCOMPARE(w.Status->text(), text);
      QVERIFY(!w.Outputs().StatusDefaultColor());
      // Reset with lock bits alone must not restart a board that could then get nothing, so not
      // even the reset text may be sent.
      QVERIFY(pty.ReadAvailable(1, 300).isEmpty());
    }
    // The target asks for all three kinds, while the window has no file and only the lock bits
    // ticked. The run still has to reach the application's start, with the refusal in the log and
    // lock.txt without a lock byte.
    TargetProcess target({"--device", "ATmega8", "--wants", "flash,eeprom,lock", "--start-delay-ms", "800"});
    QVERIFY(target.Started());
    WriteFile(SettingsPath(), Ini(target.Pty(), {}, {}, kTargetRate).toUtf8());
    Tool tool(SettingsPath(), {target.Pty()});
    TBootMain& w = *tool.main;
    QTest::mouseClick(w.LockBitProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QVERIFY2(target.WaitDone(), qPrintable(target.Output()));
    QTRY_VERIFY2(tool.Log().contains(QStringLiteral("Application Code Runing!!!")), qPrintable(tool.Log().join('|')));
    QVERIFY2(tool.Log().contains(text), qPrintable(tool.Log().join('|')));
    QVERIFY(!tool.Log().join('|').contains(QStringLiteral("Sending LockBits")));
    // The refusal must stay on the status line even after the run has ended, where a normal run
    // shows its success text.
    QCOMPARE(w.Status->text(), text);
    QCOMPARE(ReadFile(target.OutDir() + QStringLiteral("/lock.txt")).trimmed(), QByteArray("none"));
  }

  void monitorShowsAndSendsInBothModes() {
    RawPty pty;
    WriteFile(SettingsPath(), Ini(pty.Path()).toUtf8());
    Tool tool(SettingsPath(), {pty.Path()});
    TCommMonitor& m = *tool.monitor;
    QByteArray answered, sentAscii, sentHex;
    QString hexShown, asciiShown;
    bool active = false;
    // Runs inside the monitor's own event loop. Results are kept in variables because a failed
    // check in here would leave only the callback; the comparisons follow once the monitor is
    // closed.
    WhenModal([&](QWidget* modal) {
      QCOMPARE(modal, static_cast<QWidget*>(&m));
      active = tool.main->ProtocolEngine().MonitorActive();
      pty.Write("^A");  // a ping too: the dispatcher must not answer it now
      // In hex mode each byte is shown as two digits and a blank: "^" is 5E and "A" is 41.
      QTRY_COMPARE(m.ReceiveMemo->toPlainText(), QStringLiteral("5E 41 "));
      hexShown = m.ReceiveMemo->toPlainText();
      // Nothing has been typed into the monitor yet, so a byte arriving here could only be the
      // dispatcher's answer to the ping.
      answered = pty.ReadAvailable(1, 100);
      QTest::mouseClick(m.CodeBitBtn, Qt::LeftButton);
      // The length is given because the data ends in a zero byte, which a plain string would lose:
      // 2 + 2 + 5 + 1 = 10. The memo must still end with "there", so the zero leaves no trace, and
      // CR LF makes one line break.
      pty.Write(QByteArray("Hi\r\nthere\0", 10));
      QTRY_VERIFY(m.ReceiveMemo->toPlainText().endsWith(QStringLiteral("there")));
      asciiShown = m.ReceiveMemo->toPlainText();
      QTest::keyClicks(m.TransmitMemo, QStringLiteral("AB"));
      QTest::mouseClick(m.BitBtn1, Qt::LeftButton);
      sentAscii = pty.ReadAvailable(2);
      QTest::mouseClick(m.CodeBitBtn, Qt::LeftButton);
      // "AB" are hex digits too, so whatever is left of the ASCII text would be sent along with
      // the next bytes.
      m.TransmitMemo->clear();
      // Five digits make two whole bytes, 55 and AA, with one digit over. A byte made of that last
      // 0 would turn up in front of the "$" read at the end.
      QTest::keyClicks(m.TransmitMemo, QStringLiteral("55aa0"));
      QTest::mouseClick(m.BitBtn1, Qt::LeftButton);
      sentHex = pty.ReadAvailable(2);
      QTest::mouseClick(m.MonitorCloseButton, Qt::LeftButton);
    });
    QTest::mouseClick(tool.main->CommMonitorButton, Qt::LeftButton);
    QVERIFY(active);
    QCOMPARE(hexShown, QStringLiteral("5E 41 "));
    QCOMPARE(answered, QByteArray());
    // Changing the mode does not clear the window or rewrite what it holds: the hex text stays and
    // the ASCII text follows it.
    QCOMPARE(asciiShown, QStringLiteral("5E 41 Hi\nthere"));
    QCOMPARE(sentAscii, QByteArray("AB"));
    QCOMPARE(sentHex, QByteArray("\x55\xAA"));
    QVERIFY(!tool.main->ProtocolEngine().MonitorActive());
    // Closed: the dispatcher answers again.
    pty.Write("^");
    QCOMPARE(pty.ReadAvailable(1), QByteArray("$"));
  }

  void settingsAreWrittenAtExitInTheirOrder() {
    {
      // The window must be closed and gone before the file is read.
      Tool tool(SettingsPath(), {});
      tool.main->close();
    }
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The comparison is byte for byte, so the order of sections and keys is fixed as well as their
    // values. With nothing remembered the 715 x 700 window is centred: Top comes from the screen's
    // height, Left from its width.
    const QByteArray expected = QStringLiteral(
                                    "[Form]\nTop=%1\nLeft=%2\nCaption=Tarvex V1.07\n[Comm]\nPort=\nBaudRate ItemIndex=4\n"
                                    "BaudRate=0\n[File]\nFlash Dir=\nEEprom Dir=\n[Protocol]\nReset=RESET\n")
                                    .arg((screen.height() - 700) / 2)
                                    .arg((screen.width() - 715) / 2)
                                    .toUtf8();
    QCOMPARE(ReadFile(SettingsPath()), expected);
  }

  void settingsAreReadAtTheNextStart() {
    const QString hex = WriteHex(QStringLiteral("next.hex"), PatternBytes(64));
    // Each odd value has its purpose: 0x20 and $40 are two ways to write hex, [form] differs in
    // case from the name it is looked up by, and BaudRate=5 contradicts the row chosen by
    // ItemIndex.
    WriteFile(SettingsPath(),
              QStringLiteral("; kept\n[form]\nTop=0x20\nLeft=$40\nCaption=Edited\n[Comm]\nPort=ttyNONE\n"
                             "BaudRate ItemIndex=7\nBaudRate=5\n[File]\nFlash Dir=%1\nEEprom Dir=/x/e.hex\n"
                             "[Protocol]\nReset=GO\n")
                  .arg(hex)
                  .toUtf8());
    {
      Tool tool(SettingsPath(), {QStringLiteral("ttyNONE")});
      TBootMain& w = *tool.main;
      // Left is $40 = 64 and Top is 0x20 = 32, and QPoint takes them in that order.
      QCOMPARE(w.pos(), QPoint(64, 32));
      QCOMPARE(w.windowTitle(), QStringLiteral("Tarvex V1.07"));
      QCOMPARE(w.BaudRateComboBox->currentIndex(), 7);
      // Row 7 of the box decides the rate. The 5 beside it in the file is not used, and 9600
      // replaces it at the next save. The edited caption is ignored and replaced in the same way.
      QCOMPARE(w.Selection().BaudRate, 9600);
      QCOMPARE(w.FlashFileLists->text(), hex);
      QCOMPARE(w.EepromFileLists->text(), QStringLiteral("/x/e.hex"));
      QCOMPARE(w.ResetString, QStringLiteral("GO"));
      w.move(70, 80);
      w.close();
    }
    IniFile ini(SettingsPath());
    QCOMPARE(ini.ReadInteger("Form", "Top", 0), 80);
    QCOMPARE(ini.ReadInteger("Form", "Left", 0), 70);
    QCOMPARE(ini.ReadString("Form", "Caption", ""), QStringLiteral("Tarvex V1.07"));
    QCOMPARE(ini.ReadInteger("Comm", "BaudRate", 0), 9600);
    QCOMPARE(ini.ReadString("File", "EEprom Dir", ""), QStringLiteral("/x/e.hex"));
    // Saving changes values in place: the comment line stays, and so does the section's own
    // spelling, with no second [Form] added beside it.
    QVERIFY(ReadFile(SettingsPath()).startsWith("; kept\n[form]\n"));
  }

  void badValuesFallBackToTheDefaults() {
    QByteArray damaged = PatternBytes(2000, 3);
    // Without "[" and "=" none of the pattern can pass for a section or a key, so the only
    // settings are those appended below. Both replacements swap one byte for another, which keeps
    // the length at the 2000 bytes compared after the save.
    damaged.replace('[', '(');
    damaged.replace('=', '-');
    // One value is not a number and the other is a number outside the box's rows. Both must lead
    // to the defaults: a centred window and row 4, 1200 baud.
    damaged += "\n[Form]\nTop=abc\n[Comm]\nBaudRate ItemIndex=99\n";
    WriteFile(SettingsPath(), damaged);
    {
      Tool tool(SettingsPath(), {QStringLiteral("ttyNONE")});
      const QRect screen = QGuiApplication::primaryScreen()->geometry();
      QCOMPARE(tool.main->pos().y(), (screen.height() - 700) / 2);
      QCOMPARE(tool.main->BaudRateComboBox->currentIndex(), 4);
      QCOMPARE(tool.main->Selection().BaudRate, 1200);
      QCOMPARE(tool.main->ResetString, QStringLiteral("RESET"));
    }
    const QByteArray saved = ReadFile(SettingsPath());
    QVERIFY(saved.startsWith(damaged.left(2000)));  // the damaged lines stay as they were
    // The default that was used is written back in place of the 99, so the next start reads a
    // valid row.
    QCOMPARE(IniFile(SettingsPath()).ReadInteger("Comm", "BaudRate ItemIndex", -1), 4);
  }

  void aFailedSaveShowsUnableToWrite() {
    // "plain" is an ordinary file, so no file can be created beneath it. This fails for any user,
    // where a folder without write permission would not stop root.
    WriteFile(dir.filePath(QStringLiteral("plain")), "x");
    const QString path = dir.filePath(QStringLiteral("plain/tarvex.INI"));
    auto tool = std::make_unique<Tool>(path, QStringList{});
    std::vector<RecordedMessage>* messages = &tool->messages;
    tool->main->close();
    QCOMPARE(messages->back().kind, MessageKind::Exception);
    QCOMPARE(messages->back().text, QStringLiteral("Unable to write to ") + path);
  }

  void deviceRemovalClosesTheLinkAndNothingReopens() {
    RawPty pty;
    WriteFile(SettingsPath(), Ini(pty.Path()).toUtf8());
    Tool tool(SettingsPath(), {QStringLiteral("ttyOTHER"), pty.Path()});
    TBootMain& w = *tool.main;
    QVERIFY(w.ProtocolEngine().PortOpen());
    // The pty itself stays open throughout, so only the changed list can tell the window that a
    // device went. The first change leaves our port listed and must not touch the link.
    tool.lister->Names = {pty.Path()};  // an unrelated device went
    w.PortListChanged();
    QVERIFY(w.ProtocolEngine().PortOpen());
    QCOMPARE(tool.Log(), QStringList{"Open Serial Port......"});
    tool.lister->Names = {QStringLiteral("ttyOTHER")};  // ours went
    w.PortListChanged();
    QVERIFY(!w.ProtocolEngine().PortOpen());
    QVERIFY(!w.Ticking());
    QCOMPARE(tool.Log().last(), QStringLiteral("Close Serial Port......"));
    QCOMPARE(w.CommOpenButton->text(), QStringLiteral("Serial Port Enable"));
    QVERIFY(!w.CommMonitorButton->isEnabled());
    // With our port gone from the list the selection moves to the one that remains, but that port
    // is not opened.
    QCOMPARE(w.Selection().PortName, QStringLiteral("ttyOTHER"));
    tool.lister->Names = {QStringLiteral("ttyOTHER"), pty.Path()};  // back again: not reopened
    // A returning port is only listed again; the user has to open it, since what is plugged in now
    // may be another board.
    w.PortListChanged();
    QVERIFY(!w.ProtocolEngine().PortOpen());
    QVERIFY(tool.messages.empty());
  }

  void theDeviceWatcherReportsARemoval() {
    RawPty pty;
    WriteFile(SettingsPath(), Ini(pty.Path()).toUtf8());
    // The window is built from a bare BootMainHost here, with polling of the devices turned on.
    // The test keeps its share of the lister and changes the names behind the window's back;
    // PortListChanged() is not called, so the window has to notice by itself.
    auto lister = std::make_shared<FakeLister>();
    lister->Names = {pty.Path()};
    BootMainHost host;
    host.settingsPath = SettingsPath();
    host.lister = lister;
    host.pollDevices = true;
    // Messages are dropped, so no message box can hold up the test.
    host.showMessage = [](MessageKind, const QString&) {};
    TBootMain w(host);
    QVERIFY(w.ProtocolEngine().PortOpen());
    lister->Names = {QStringLiteral("ttyUSB7")};
    QTRY_VERIFY_WITH_TIMEOUT(!w.ProtocolEngine().PortOpen(), 4000);
    QCOMPARE(w.CommOpenButton->text(), QStringLiteral("Serial Port Enable"));
    QCOMPARE(w.SerialPortComboBox->currentText(), QStringLiteral("ttyUSB7"));
  }

  void aVanishedDeviceClosesTheLink() {
    // Held by pointer so that the far end can be taken away in the middle of the test. The lister
    // goes on naming the port, so here the link itself must find out, the opposite of
    // deviceRemovalClosesTheLinkAndNothingReopens.
    auto pty = std::make_unique<RawPty>();
    WriteFile(SettingsPath(), Ini(pty->Path()).toUtf8());
    Tool tool(SettingsPath(), {pty->Path()});
    QVERIFY(tool.main->ProtocolEngine().PortOpen());
    pty.reset();
    QTRY_COMPARE_WITH_TIMEOUT(tool.main->CommOpenButton->text(), QStringLiteral("Serial Port Enable"), 3000);
    QVERIFY(!tool.main->ProtocolEngine().PortOpen());
    QCOMPARE(tool.Log().last(), QStringLiteral("Close Serial Port......"));
    QVERIFY(!tool.main->CommMonitorButton->isEnabled());
  }

  void portAndRateChangesCloseWaitAndReopen() {
    RawPty one, two;
    WriteFile(SettingsPath(), Ini(one.Path()).toUtf8());
    Tool tool(SettingsPath(), {one.Path(), two.Path(), QStringLiteral("ttyNOPE")});
    TBootMain& w = *tool.main;
    w.BaudRateComboBox->setCurrentIndex(11);
    // The test calls the handler itself after moving the box. The port is closed, one pause of 500
    // is asked for, and the port is opened again at the new rate.
    w.BaudRateComboBoxChange();
    QCOMPARE(tool.pauses, std::vector<int>{500});
    QCOMPARE(w.Selection().BaudRate, 115200);
    QVERIFY(w.ProtocolEngine().PortOpen());

    w.SerialPortComboBox->setCurrentIndex(1);
    w.SerialPortComboBoxChange();
    QCOMPARE(w.Selection().PortName, two.Path());
    QVERIFY(w.ProtocolEngine().PortOpen());
    QCOMPARE(tool.Log(), QStringList{"Open Serial Port......"});  // nothing logged on a change
    // A byte read at the second pty shows that the link really moved there; the selection alone
    // would not prove it.
    w.ResetString = QStringLiteral("X");
    w.ResetButtonClick();
    QCOMPARE(two.ReadAvailable(1), QByteArray("X"));

    w.SerialPortComboBox->setCurrentIndex(2);  // a reopen that fails: closed state
    w.SerialPortComboBoxChange();
    QVERIFY(!w.ProtocolEngine().PortOpen());
    QCOMPARE(w.CommOpenButton->text(), QStringLiteral("Serial Port Enable"));
    QVERIFY(!w.CommMonitorButton->isEnabled());
    // Only the first line is compared; the reason given by the system follows below it.
    QCOMPARE(tool.messages.back().text.section(QLatin1Char('\n'), 0, 0), QStringLiteral("Error Opening ttyNOPE"));

    w.BaudRateComboBox->setCurrentIndex(8);  // while closed: only the rate
    w.BaudRateComboBoxChange();
    QCOMPARE(w.Selection().BaudRate, 19200);
    QVERIFY(!w.ProtocolEngine().PortOpen());

    const QString before = w.SerialPortComboBox->currentText();
    // The keyboard must not change either box. A typed 9 could otherwise pick 9600bps, and an
    // arrow key a neighbouring row, and the choice would then no longer match the port and rate in
    // use.
    QTest::keyClicks(w.SerialPortComboBox, QStringLiteral("xyz"));
    QTest::keyClicks(w.BaudRateComboBox, QStringLiteral("9"));
    QTest::keyClick(w.BaudRateComboBox, Qt::Key_Down);
    QTest::keyClick(w.SerialPortComboBox, Qt::Key_Up);
    QCOMPARE(w.SerialPortComboBox->currentText(), before);
    QCOMPARE(w.BaudRateComboBox->currentText(), QStringLiteral("19200bps"));
  }

  void theLogKeepsEveryLineAndTheGaugeDrawsItsRules() {
    Tool tool(SettingsPath(), {});
    TBootMain& w = *tool.main;
    // Takes away what the start logged, so that rows and line numbers agree from 0 on.
    w.Outputs().ClearMessages();
    for (int i = 0; i < 1000; ++i) w.Outputs().AddMessage("line " + std::to_string(i));
    QCOMPARE(w.Message->count(), 1000);
    QCOMPARE(w.Message->currentRow(), 999);
    QCOMPARE(w.Message->currentItem()->text(), QStringLiteral("line 999"));

    w.Outputs().SetGaugeMax(8);
    w.Outputs().SetGaugePosition(3);
    QCOMPARE(w.Progress->Text(), QString());  // hidden until a transfer shows it
    w.Outputs().SetGaugeShowText(true);
    // 3 of 8 is 37.5 %, cut to 37 and not rounded. The filled part is cut the same way: the
    // 380-pixel bar has 378 inside its border, and 378 * 3 / 8 gives 141.
    QCOMPARE(w.Progress->Text(), QStringLiteral("37%"));
    QCOMPARE(w.Progress->size(), QSize(380, 24));
    QCOMPARE(w.Progress->FilledWidth(), 378 * 3 / 8);
    w.Outputs().SetGaugeMax(0);  // ignored
    // The position 3 is above the new maximum and comes down to 2, so 2 of 2 fills the bar. Had
    // the 0 before been accepted, there would be nothing to divide by.
    w.Outputs().SetGaugeMax(2);  // lowers the position
    QCOMPARE(w.Progress->Text(), QStringLiteral("100%"));
    QCOMPARE(w.Progress->FilledWidth(), 378);
    const QImage picture = w.Progress->grab().toImage();
    // The point is at half height inside the filled part, but well left of the middle at 190,
    // where the percentage is drawn over the fill.
    QCOMPARE(picture.pixelColor(100, 12), QColor(0x00, 0xFF, 0x00));  // lime fill
  }

  void hintsShowInPanelZero() {
    Tool tool(SettingsPath(), {});
    TBootMain& w = *tool.main;
    w.show();
    QLabel* panel = w.StatusPanels[0];
    // Enter and leave events are sent straight to the widgets, so the result does not depend on
    // where the real pointer is.
    auto enter = [](QWidget* widget) {
      QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
      QCoreApplication::sendEvent(widget, &e);
    };
    auto leave = [](QWidget* widget) {
      QEvent e(QEvent::Leave);
      QCoreApplication::sendEvent(widget, &e);
    };
    enter(w.FlashFileLists);
    QCOMPARE(panel->text(), QStringLiteral("Filename of Flash data file to be programmed on bootload"));
    leave(w.FlashFileLists);
    QCOMPARE(panel->text(), QString());
    enter(w.ResetButton);
    // The hint ends with the reset text in use, here the default because there are no settings.
    QCOMPARE(panel->text(),
             QStringLiteral("Send a reset string on the commport, could be use to reset your AVR MCU, string is RESET"));
    leave(w.ResetButton);
    enter(w.AboutButton);  // no hint
    QCOMPARE(panel->text(), QString());
    // A widget of the monitor window shows its hint in the main window's panel too.
    enter(tool.monitor->ReceiveMemo);
    QCOMPARE(panel->text(), QStringLiteral("Receive Window"));
    QCOMPARE(w.StatusPanels[1]->width(), 100);
    QCOMPARE(panel->width(), 425);
    QVERIFY(w.ResetButton->toolTip().isEmpty());
  }

  void aboutBoxShowsTheVersionAndOpensThePages() {
    Tool tool(SettingsPath(), {});
    QString title, version;
    QColor pressed, left;
    bool hangul = false;
    QSize size;
    // The dialog's labels are read while it is open, as the object is only sure to exist then.
    // Escape closes it, which lets AboutButtonClick() return.
    WhenModal([&](QWidget* modal) {
      auto* about = qobject_cast<Tabout*>(modal);
      QVERIFY(about);
      title = about->windowTitle();
      version = about->Label1->text();
      size = about->size();
      // The box has Korean text; without a font that has Hangul glyphs it would show empty frames.
      hangul = QFontMetrics(about->Label5->font()).inFontUcs4(U'부');
      QTest::mouseClick(about->Label12, Qt::LeftButton);
      // The click includes the release, so the link stays red after the button is up and turns
      // blue only when the pointer leaves.
      pressed = about->Label12->palette().color(QPalette::WindowText);
      QEvent leave(QEvent::Leave);
      QCoreApplication::sendEvent(about->Label12, &leave);
      left = about->Label12->palette().color(QPalette::WindowText);
      QTest::mouseClick(about->Image1, Qt::LeftButton);
      QTest::keyClick(about, Qt::Key_Escape);
    });
    tool.main->AboutButtonClick();
    QCOMPARE(title, QStringLiteral("프로그램 정보"));
    QCOMPARE(version, QStringLiteral("Tarvex V1.07"));
    QCOMPARE(size, QSize(400, 500));
    QVERIFY(hangul);
    QCOMPARE(pressed, QColor(Qt::red));
    QCOMPARE(left, QColor(Qt::blue));
    // The label was clicked before the picture, hence the second page before the first.
    QCOMPARE(tool.openedUrls, (std::vector<QString>{kSecondPageUrl, kFirstPageUrl}));
    QVERIFY(!QApplication::activeModalWidget());
  }

  void theOpenDialogStartsInTheFilesFolderAtAReadableSize() {
    // A folder of its own, hiding the class's dir, so the dialog lists only this file.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("app.hex"));
    WriteFile(file, ":00000001FF\n");
    QFileDialog dialog;
    PrepareOpenDialog(dialog, file);
    dialog.show();
    // Canonical paths are compared because the system's temporary folder may itself be reached
    // through a symbolic link.
    QCOMPARE(dialog.directory().canonicalPath(), QDir(dir.path()).canonicalPath());
    QVERIFY2(dialog.width() >= 800 && dialog.height() >= 450,
             qPrintable(QStringLiteral("%1 x %2").arg(dialog.width()).arg(dialog.height())));
    QCOMPARE(dialog.viewMode(), QFileDialog::Detail);
    // avr-gcc's ELF output is offered beside the HEX files.
    for (const char* pattern : {"*.hex", "*.elf"}) {
      QVERIFY2(dialog.selectedNameFilter().contains(QLatin1String(pattern)), qPrintable(dialog.selectedNameFilter()));
    }
    auto* places = dialog.findChild<QWidget*>(QStringLiteral("sidebar"));
    // "sidebar" is the name Qt's own dialog gives its list of places. Where the dialog has no such
    // widget, there is nothing to hide, and that passes too.
    QVERIFY(places == nullptr || !places->isVisible());
    dialog.close();
  }

  void openButtonsChooseAndReadTheFiles() {
    const QString flash = WriteHex(QStringLiteral("chosen.hex"), PatternBytes(200));
    RawPty pty;
    WriteFile(SettingsPath(), Ini(pty.Path()).toUtf8());
    Tool tool(SettingsPath(), {pty.Path()});
    TBootMain& w = *tool.main;
    // An empty name stands for a cancelled dialog, which must leave the box as it was.
    tool.chosenFile.clear();  // cancelled
    QTest::mouseClick(w.FlashFileOpenButton, Qt::LeftButton);
    QCOMPARE(w.FlashFileLists->text(), QString());

    tool.chosenFile = flash;
    pty.Write("R");  // the target's page size: 64 bytes
    // The page size has to be known before the file is chosen, as the size logged depends on it:
    // 200 bytes fill 4 pages of 64, which gives 256 Bytes.
    QTRY_COMPARE(w.ProtocolEngine().PageSize(), 64u);
    w.Outputs().ClearMessages();
    QTest::mouseClick(w.FlashFileOpenButton, Qt::LeftButton);
    QCOMPARE(w.FlashFileLists->text(), flash);
    QCOMPARE(QString::fromStdString(w.Images().FileName(ImageKind::Flash)), flash);
    QCOMPARE(tool.Log(), (QStringList{"Flash File Selected", "Flash Hex File OK 256 Bytes"}));
    QCOMPARE(w.Status->text(), QStringLiteral("Ready, Waiting for target"));

    w.Outputs().ClearMessages();
    QTest::mouseClick(w.EepromFileOpenButton, Qt::LeftButton);  // EEPROM box off: the path only
    QCOMPARE(w.EepromFileLists->text(), flash);
    QVERIFY(tool.Log().isEmpty());
    QTest::mouseClick(w.EepromProgram, Qt::LeftButton, {}, QPoint(8, 11));
    QTest::mouseClick(w.EepromFileOpenButton, Qt::LeftButton);
    // The same file counts 200 bytes here: EEPROM data is not filled up to whole pages.
    QCOMPARE(tool.Log(), (QStringList{"EEPROM File Selected", "EEPROM Hex File OK 200 Bytes"}));

    // A typed path reaches the reader through the box.
    w.Outputs().ClearMessages();
    w.FlashFileLists->setText(dir.filePath(QStringLiteral("typed-missing.hex")));
    // The call is given no path, so the missing file it reports can only have come from the text
    // just set in the box.
    w.Images().LoadFlashHex(FileAnnouncement::Open, true, 64);
    QCOMPARE(w.Status->text(), QStringLiteral("No File...... Open file first!"));
  }
};

// Makes a main() that creates the application object and runs the private slots in the order they
// are declared. The class is defined in a source file, so its moc output has to be included below.
QTEST_MAIN(TBootMainTest)
#include "BootMainTest.moc"
