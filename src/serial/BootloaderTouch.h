#pragma once
// Boards whose chip speaks USB itself (the Leonardo, the Micro, the Pro Micro) start
// their bootloader when a host opens the sketch's port at 1200 baud and drops DTR
// (the touch); the board then re-enumerates, and the bootloader's port often has
// another name. BootloaderStarter asks the named port first whether a bootloader
// answers there already (a touch would then be ignored, and its window run out), else
// touches it and follows the board to the port that appears. Any front end can run
// it before it opens the link; the probe's bytes come from the protocol.

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "PortSelection.h"
#include "Ports.h"

namespace tarvex {

// Opens the port at 1200 baud, drops DTR (a port without it, such as a pty, is
// touched all the same) and closes it. False, with the reason, when it cannot be opened.
bool TouchPort(const QString& name, QString* why);

// The ports a board may appear as: the system's list and the entries of the named
// port's folder that are character devices or links to one (dot-files left out), as
// full paths, sorted, the folder's first. "ttyACM0" is /dev/ttyACM0.
QStringList PortsBeside(const QString& named, PortLister& lister);

// Whether the port is there (a link to a device that is gone is not), and whether it
// opens now (udev sets a new port's group a moment after it appears).
bool PortPresent(const QString& name);
bool PortOpenable(const QString& name);

class BootloaderStarter : public QObject {
  Q_OBJECT

 public:
  static constexpr int kProbeMs = 400;     // a bootloader answers within milliseconds
  static constexpr int kFollowMs = 8000;   // the boards' bootloaders wait 8 s
  static constexpr int kPollMs = 50;

  BootloaderStarter(PortLister& lister, QObject* parent = nullptr);
  ~BootloaderStarter() override;

  // Probes name at baud; then Ready, or Touched and then Ready or NotFound, always
  // from the event loop (the probe waits on it too).
  void Start(const QString& name, int32_t baud, const BootloaderProbe& probe, int followMs = kFollowMs);
  void Cancel();

  const QStringList& Before() const { return before_; }
  const QStringList& After() const { return after_; }

 signals:
  // The port to program. touched: it was found after a touch; sameName: the touched
  // port came back under its own name.
  void Ready(const QString& port, bool touched, bool sameName);
  // No answer on the named port: it was touched (why: empty, or the reason it could
  // not be opened for the touch).
  void Touched(const QString& port, const QString& why);
  // Nothing appeared within the follow time.
  void NotFound(const QString& port, int waitedMs);

 private:
  void TakeProbeAnswer();
  void ProbeDone(bool answered);
  void Poll();
  bool Openable(const QString& port) const;

  PortLister& lister_;
  QString name_;
  int32_t baud_ = 0;
  BootloaderProbe probe_;
  std::unique_ptr<QSerialPort> probePort_;
  QTimer probeTimer_;
  QTimer timer_;
  QStringList before_;
  QStringList after_;
  QString namedPath_;
  QString found_;  // a new port this starter took
  bool vanished_ = false;
  int64_t deadline_ = 0;
  int followMs_ = kFollowMs;
};

}  // namespace tarvex
