#pragma once
// Keeping other programs off the port, and telling why the port could not be
// had. PortLock_posix.cpp: the open's errno, TIOCGEXCL on Linux, an advisory
// flock, and Qt's lock file read back. PortLock_other.cpp: Qt's own lock alone.

#include <QSerialPort>
#include <QString>

#include "SerialError.h"

namespace tarvex {

// Asks the system, before Qt's open, whether the line can be had. What it opens
// stays open until it is destroyed: closing the only descriptor of a line would
// hang it up between the probe and the real open.
class OpenProbe {
 public:
  OpenProbe() = default;
  ~OpenProbe();
  OpenProbe(const OpenProbe&) = delete;
  OpenProbe& operator=(const OpenProbe&) = delete;
  // False, with the kind and the system's text, when the line cannot be had.
  bool Check(const QString& devicePath, SerialFailure* failure);

 private:
  int fd_ = -1;
};

// After Qt's open: also an advisory lock, for the programs that take one.
bool LockLine(qintptr handle, SerialFailure* failure);
void UnlockLine(qintptr handle);

// Qt refused the port with a PermissionError although the device itself opened:
// its lock file is held by a running program, or is a stale one this user may
// not remove, or cannot be made at all.
SerialFailure ExplainLockRefusal(const QString& portName, const QString& qtText);
// Where QSerialPort keeps the lock file of a port (empty: nowhere it may).
QString QtLockFilePath(const QString& portName);
// The same for a known lock file (Qt's format: pid, program, host).
SerialFailure ExplainLockFile(const QString& lockPath, const QString& qtText);

}  // namespace tarvex
