/*
 * Lets window tests drive the real windows against a target process, a bare pty or a made-up port
 * list. Free functions make repeatable image data, turn it into HEX text and move it to and from
 * disk. TargetProcess starts the target and learns its pty from the first line it prints, while
 * RawPty gives a test the far end of the line itself. Tool builds the three windows with callbacks
 * that record messages, pauses and links instead of acting on them. Waits made while a window is
 * working run the event loop, since the window lives in the same process.
 */
#include "UiTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTest>

namespace tarvex::test {

QString TargetExecutable() { return QStringLiteral(TARVEX_TARGET_EXE); }

// Each record is count, 16-bit address, type 0, data and checksum; the checksum makes all its
// bytes add up to 0 modulo 256. One byte 0x41 gives 01 00 00 00 41, sum 0x42, so the line is
// :0100000041BE. The record size must be 1 to 255, since the count is one byte and 0 would never
// advance. Addresses wrap after 64 KB, and empty input gives the end record alone.
QByteArray HexText(const QByteArray& bytes, int recordSize) {
  QByteArray text;
  for (int at = 0; at < bytes.size(); at += recordSize) {
    const QByteArray chunk = bytes.mid(at, recordSize);
    QByteArray record;
    record.append(static_cast<char>(chunk.size()));
    record.append(static_cast<char>((at >> 8) & 0xFF));
    record.append(static_cast<char>(at & 0xFF));
    record.append('\0');
    record.append(chunk);
    uint8_t sum = 0;
    for (char c : record) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    record.append(static_cast<char>(static_cast<uint8_t>(-sum)));
    text += ':' + record.toHex().toUpper() + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

QByteArray PatternBytes(int count, int seed) {
  QByteArray bytes;
  // The arithmetic wraps at 32 bits by design, so a seed gives the same bytes on every run, and a
  // longer count only extends a shorter one.
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u;
  for (int i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    bytes.append(static_cast<char>((x >> 16) & 0xFF));
  }
  return bytes;
}

void WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(data);
}

// A file that cannot be opened looks the same as an empty one.
QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The first line must read like "PTY /dev/pts/3", of which the part after the fourth character is
// kept. If the start or that line fails to come in time, pty_ stays empty and Started() is false.
TargetProcess::TargetProcess(const QStringList& args) {
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  process_.start(TargetExecutable(), args + QStringList{QStringLiteral("--out"), out_.path()});
  if (!process_.waitForStarted(5000)) return;
  QDeadlineTimer deadline(5000);
  while (!deadline.hasExpired() && !process_.canReadLine()) process_.waitForReadyRead(100);
  const QByteArray line = process_.readLine().trimmed();
  output_ += QString::fromUtf8(line) + '\n';
  if (line.startsWith("PTY ")) pty_ = QString::fromUtf8(line.mid(4));
}

// The process is ended here, before the members go, so the output folder is not removed under a
// running target.
TargetProcess::~TargetProcess() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(2000);
  }
}

bool TargetProcess::WaitDone(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) QTest::qWait(10);
  output_ += QString::fromUtf8(process_.readAllStandardOutput());
  output_ += QString::fromUtf8(process_.readAllStandardError());
  return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit &&
         process_.exitCode() == 0 && output_.contains(QStringLiteral("DONE"));
}

// Each turn asks only for the bytes still lacking, so with 4 of 10 received the next asks for 6.
// At the deadline, or when the pty fails, the result is shorter than count.
QByteArray RawPty::ReadAvailable(int count, int timeoutMs) {
  QByteArray got;
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    const std::vector<uint8_t> bytes = pty_.Receive(static_cast<size_t>(count - got.size()), 0);
    got.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    if (got.size() >= count || deadline.hasExpired() || !pty_.Ok()) break;
    if (bytes.empty()) QTest::qWait(5);
  }
  return got;
}

void RawPty::Write(const QByteArray& bytes) {
  if (pty_.Ok()) pty_.Send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

QList<SerialPortEntry> FakeLister::ListPorts() {
  QList<SerialPortEntry> ports;
  for (const QString& name : Names) {
    SerialPortEntry entry;
    entry.portName = name;
    entry.systemLocation = name;
    entry.description = Descriptions.value(name);
    ports.append(entry);
  }
  if (!Folder.isEmpty()) {
    // Device nodes are listed only with QDir::System, and exists() follows a link, so a dangling
    // one is skipped.
    for (const QFileInfo& link : QDir(Folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
      if (link.fileName().startsWith(QLatin1Char('.')) || !link.exists()) continue;
      SerialPortEntry entry;
      entry.portName = entry.systemLocation = link.absoluteFilePath();
      ports.append(entry);
    }
  }
  return ports;
}

Tool::Tool(const QString& settingsPath, const QStringList& ports, QString file, bool systemPorts,
           const std::function<void(FakeLister&)>& setUp)
    : chosenFile(std::move(file)) {
  // The lister is filled before TBootMain is built, because the window lists the ports early.
  lister->Names = ports;
  if (setUp) setUp(*lister);
  BootMainHost host;
  host.settingsPath = settingsPath;
  host.showMessage = [this](MessageKind kind, const QString& text) { messages.push_back({kind, text}); };
  host.chooseFile = [this](QWidget*) { return chosenFile; };
  host.openUrl = [this](const QUrl& url) { openedUrls.push_back(url.toString()); };
  host.pause = [this](int ms) { pauses.push_back(ms); };
  if (!systemPorts) host.lister = lister;
  host.watchDevices = false;
  main = std::make_unique<TBootMain>(host);
  lockBits = std::make_unique<TLockBits>(main->BoardSession(), main.get());
  monitor = std::make_unique<TCommMonitor>(main->BoardSession(), main.get());
  main->SetForms(lockBits.get(), monitor.get());
}

Tool::~Tool() {
  // The forms go first: they were built on main's session.
  monitor.reset();
  lockBits.reset();
  main.reset();
}

QStringList Tool::Log() const {
  QStringList lines;
  for (const std::string& line : main->Outputs().Messages()) lines << QString::fromStdString(line);
  return lines;
}

}  // namespace tarvex::test
