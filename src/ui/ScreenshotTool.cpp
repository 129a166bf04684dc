// tarvex-screenshots: the windows of the tool, grabbed while they work against the
// virtual target. Writes main-window.png (during a flash run), monitor.png and
// about.png into the folder given.
//
//   tarvex-screenshots TARVEX_TARGET OUT_DIR

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "GaugeWidget.h"
#include "Look.h"
#include "Uabout.h"
#include "Ulockbits.h"
#include "Umain.h"
#include "Umonitor.h"

using namespace tarvex;

namespace {

// A lister filled by hand: the port box offers the names put here, not the ports of the machine
// the tool runs on.
class ListedPorts : public PortLister {
 public:
  QList<SerialPortEntry> ListPorts() override {
    QList<SerialPortEntry> ports;
    for (const QString& name : names) {
      SerialPortEntry e;
      e.portName = name;
      ports.append(e);
    }
    return ports;
  }
  QStringList names;
};

// An example flash image: a counting pattern, 16 bytes a record.
QByteArray ExampleHex(int size) {
  QByteArray text;
  for (int at = 0; at < size; at += 16) {
    QByteArray record;
    // Length, address high byte, address low byte and type 0: the record for 0x1230 starts 10 12
    // 30 00. The address has 16 bits, so size must stay within 64 KiB.
    record.append(char(16)).append(char(at >> 8)).append(char(at & 0xFF)).append('\0');
    for (int i = 0; i < 16; ++i) record.append(char((at + i) * 7 + 3));
    // The checksum is the negated byte sum, so a whole record adds up to 0 modulo 256: a sum of
    // 0x42 gives 0xBE.
    uint8_t sum = 0;
    for (char c : record) sum = uint8_t(sum + uint8_t(c));
    record.append(char(uint8_t(-sum)));
    text += ':' + record.toHex().toUpper() + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

// Returns the terminal path from the target's first line, so "PTY /dev/pts/4" gives "/dev/pts/4".
// The result is empty when the process does not start or its output does not begin that way. The
// caller keeps the process object alive while it uses the path.
QString StartTarget(QProcess& process, const QString& exe, const QStringList& args) {
  process.start(exe, args);
  if (!process.waitForStarted(5000)) return {};
  QElapsedTimer t;
  t.start();
  while (!process.canReadLine() && t.elapsed() < 5000) process.waitForReadyRead(100);
  const QByteArray line = process.readLine().trimmed();
  return line.startsWith("PTY ") ? QString::fromUtf8(line.mid(4)) : QString();
}

// Keeps the event loop turning instead of blocking, so timers, serial input and repaints go on
// during the wait.
void Wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

bool Save(QWidget* w, const QString& path) {
  const bool ok = w->grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarvex-screenshots TARVEX_TARGET OUT_DIR\n");
    return 2;
  }
  const QString targetExe = QString::fromLocal8Bit(argv[1]);
  const QDir out(QString::fromLocal8Bit(argv[2]));
  QDir().mkpath(out.path());
  QApplication::setWindowIcon(ProgramIcon());
  InstallFontSubstitutes();

  QTemporaryDir work;
  const QString hexPath = work.filePath(QStringLiteral("example.hex"));
  {
    // The enclosing braces close the file, which flushes it before the window loads it by path.
    QFile f(hexPath);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(ExampleHex(16 * 1024));
  }
  // A slow line, so the run is still going when the picture is taken.
  QProcess target;
  const QString pty = StartTarget(target, targetExe,
                                  {"--device", "ATmega16", "--wants", "flash", "--baud", "38400",
                                   "--start-delay-ms", "300", "--out", work.filePath(QStringLiteral("out"))});
  if (pty.isEmpty()) {
    std::fprintf(stderr, "tarvex-screenshots: the virtual target did not start\n");
    return 1;
  }
  {
    // The settings must be on disk before TBootMain is constructed, because its constructor reads
    // them and opens the port at once.
    QFile ini(work.filePath(QStringLiteral("tarvex.INI")));
    if (!ini.open(QIODevice::WriteOnly)) return 1;
    ini.write(QStringLiteral("[Form]\nTop=0\nLeft=0\n[Comm]\nPort=%1\nBaudRate ItemIndex=9\n[File]\nFlash Dir=%2\n")
                  .arg(pty, hexPath)
                  .toUtf8());
  }

  auto ports = std::make_shared<ListedPorts>();
  ports->names = {pty};
  BootMainHost host;
  host.settingsPath = work.filePath(QStringLiteral("tarvex.INI"));
  host.lister = ports;
  host.watchDevices = false;
  // A message box would wait for a click that never comes in an unattended run.
  host.showMessage = [](MessageKind, const QString& text) { std::fprintf(stderr, "message: %s\n", qPrintable(text)); };
  TBootMain bootMain(host);
  // Both dialogs have bootMain as parent but live on the stack. Declared after it, they are
  // destroyed first and detach themselves, so the parent does not delete them again.
  TLockBits lockBits(bootMain.BoardSession(), &bootMain);
  TCommMonitor monitor(bootMain.BoardSession(), &bootMain);
  bootMain.SetForms(&lockBits, &monitor);
  bootMain.show();

  // The main window, part-way through the flash run.
  QElapsedTimer clock;
  // The picture is taken at 40 percent or after 30 seconds, so a stalled run cannot hang the tool.
  clock.start();
  while (bootMain.Outputs().Progress().Percent() < 40 && clock.elapsed() < 30000) Wait(5);
  if (!Save(&bootMain, out.filePath(QStringLiteral("main-window.png")))) return 1;
  target.waitForFinished(30000);
  Wait(200);

  // The monitor, with a target's announcement and a line of codes to send.
  QProcess second;
  const QString pty2 = StartTarget(second, targetExe,
                                   {"--device", "ATmega128", "--wants", "flash,eeprom", "--start-delay-ms", "400",
                                    "--timeout", "3", "--out", work.filePath(QStringLiteral("out2"))});
  // The lister, the box and the selection all get the new name before the list is refreshed.
  ports->names = {pty2};
  bootMain.SerialPortComboBox->setEditText(pty2);
  bootMain.Selection().PortName = pty2;
  bootMain.RefreshPortList();
  // This handler is a toggle: it opens the second terminal provided the first link is closed by
  // now.
  bootMain.CommOpenButtonClick();
  monitor.show();
  monitor.TransmitMemo->setPlainText(QStringLiteral("55AA0D0A"));
  monitor.TransmitMemo->moveCursor(QTextCursor::End);
  Wait(1500);
  if (!Save(&monitor, out.filePath(QStringLiteral("monitor.png")))) return 1;
  monitor.close();
  // Waiting after the kill lets the process end before its QProcess object is destroyed.
  second.kill();
  second.waitForFinished(2000);

  Tabout about(&bootMain);
  // exec() would block until the box is closed, so show() is used to grab it.
  about.show();
  Wait(100);
  if (!Save(&about, out.filePath(QStringLiteral("about.png")))) return 1;
  about.close();
  bootMain.close();
  return 0;
}
