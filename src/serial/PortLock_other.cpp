#include "PortLock.h"

// Where the system opens a port exclusively by itself (Windows), or keeps a lock
// file through Qt: nothing to add.

namespace tarvex {

OpenProbe::~OpenProbe() = default;

bool OpenProbe::Check(const QString&, SerialFailure*) { return true; }

bool LockLine(qintptr, SerialFailure*) { return true; }

void UnlockLine(qintptr) {}

QString QtLockFilePath(const QString&) { return QString(); }

SerialFailure ExplainLockRefusal(const QString&, const QString& qtText) {
#ifdef Q_OS_WIN
  // Windows refuses a port that another program has open with "access denied".
  return {SerialError::Held, qtText};
#else
  return {SerialError::Permission, qtText};
#endif
}

SerialFailure ExplainLockFile(const QString&, const QString& qtText) { return ExplainLockRefusal(QString(), qtText); }

}  // namespace tarvex
