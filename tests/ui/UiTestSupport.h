#pragma once
// What the window tests share: the virtual target in a process, a bare pty for
// byte-exact checks, a port lister the test controls, and a window built with
// every outside dependency replaced.

#include <QByteArray>
#include <QProcess>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

#include "PortSelection.h"
#include "TestPty.h"
#include "Ulockbits.h"
#include "Umain.h"
#include "Umonitor.h"

namespace tarvex::test {

// An Intel HEX text of bytes from address 0, 16 per record, with its end record.
QByteArray HexText(const QByteArray& bytes, int recordSize = 16);
QByteArray PatternBytes(int count, int seed = 1);
void WriteFile(const QString& path, const QByteArray& data);
QByteArray ReadFile(const QString& path);

// tarvex-target in a process: its pty path, its output folder, its end.
class TargetProcess {
 public:
  explicit TargetProcess(const QStringList& args);
  ~TargetProcess();
  bool Started() const { return !pty_.isEmpty(); }
  const QString& Pty() const { return pty_; }
  QString OutDir() const { return out_.path(); }
  // Waits (running the event loop) until the target exits; true when it printed DONE and exited 0.
  bool WaitDone(int timeoutMs = 20000);
  QString Output() const { return output_; }

 private:
  QTemporaryDir out_;
  QProcess process_;
  QString pty_;
  QString output_;
};

// A pty the test holds the master of: the window opens the slave.
// The far end of a serial line, read while the window's event loop runs.
class RawPty {
 public:
  RawPty() : path_(QString::fromStdString(pty_.Path())) {}
  const QString& Path() const { return path_; }
  // What the window wrote, waiting up to timeoutMs (running the event loop) for count bytes.
  QByteArray ReadAvailable(int count, int timeoutMs = 2000);
  void Write(const QByteArray& bytes);
  void Close() { pty_.Close(); }

 private:
  test::TestPty pty_;
  QString path_;
};

class FakeLister : public PortLister {
 public:
  QList<SerialPortEntry> ListPorts() override;
  QStringList Names;
  QMap<QString, QString> Descriptions;  // by name
  // A folder whose ports are listed too, by their full paths, as they come and go
  // (the virtual USB board's links; dot-files and dangling links left out).
  QString Folder;
};

struct RecordedMessage {
  MessageKind kind;
  QString text;
};

// The three long-lived windows, built as the main routine builds them.
struct Tool {
  // systemPorts: the system's port list instead of the fake one.
  // setUp: whatever the lister needs before the window first lists the ports.
  Tool(const QString& settingsPath, const QStringList& ports, QString chosenFile = {}, bool systemPorts = false,
       const std::function<void(FakeLister&)>& setUp = {});
  ~Tool();
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  std::vector<RecordedMessage> messages;
  std::vector<int> pauses;
  std::vector<QString> openedUrls;
  QString chosenFile;
  std::unique_ptr<TBootMain> main;
  std::unique_ptr<TLockBits> lockBits;
  std::unique_ptr<TCommMonitor> monitor;
  QStringList Log() const;
};

QString TargetExecutable();

}  // namespace tarvex::test
