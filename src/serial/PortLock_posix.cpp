/*
 * Finds out whether a serial line can be had and turns each refusal into a kind of failure with a
 * text. OpenProbe tries the device before Qt opens it, LockLine adds an flock on the descriptor Qt
 * obtained, and UnlockLine drops it. When Qt itself refuses, ExplainLockRefusal works out which
 * lock file is concerned and ExplainLockFile reads its owner to tell a held port from a stale
 * lock.
 */
#include "PortLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvex {
namespace {

QString SystemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Groups the open's errno by what the operator can do about it: no such device, no right to it, or
// in use. A code not listed falls to Other, and the system's text then carries the detail.
SerialError KindOfOpenErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return SerialError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return SerialError::Permission;
    case EBUSY:
      return SerialError::Held;
    default:
      return SerialError::Other;
  }
}

const QString kHeldText = QStringLiteral("the port is held by another program");

}  // namespace

// Qt's own choice: the first readable folder of its list that holds the file or
// can take it.
QString QtLockFilePath(const QString& portName) {
  // Order matters, since the first folder that fits wins. It has to match Qt's own search, or the
  // explanation would describe a different file from the one that stopped the open.
  static const QStringList folders = {
      QStringLiteral("/var/lock"),       QStringLiteral("/etc/locks"),     QStringLiteral("/var/spool/locks"),
      QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"),           QStringLiteral("/var/tmp"),
      QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"),
      QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
  QString name = portName;
  // A name with a slash has to stay a single file name: pts/6 gives LCK..pts_6.
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  name.prepend(QLatin1String("/LCK.."));
  for (const QString& folder : folders) {
    const QFileInfo info(folder);
    if (info.isReadable() && (QFile::exists(folder + name) || info.isWritable())) return folder + name;
  }
  return QString();
}

OpenProbe::~OpenProbe() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenProbe::Check(const QString& devicePath, SerialFailure* failure) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
  // becoming this process's controlling terminal.
  fd_ = ::open(QFile::encodeName(devicePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    *failure = {KindOfOpenErrno(error), error == EBUSY ? kHeldText : SystemText(error)};
    return false;
  }
#if defined(Q_OS_LINUX) && defined(TIOCGEXCL)
  // Root passes another program's TIOCEXCL, so ask the line whether it is held.
  int held = 0;
  // A failing ioctl counts as not held, so a driver without this request does not block the port.
  // On refusal fd_ stays open until the destructor closes it.
  if (::ioctl(fd_, TIOCGEXCL, &held) == 0 && held != 0) {
    *failure = {SerialError::Held, kHeldText};
    return false;
  }
#endif
  return true;
}

bool LockLine(qintptr handle, SerialFailure* failure) {
  // Qt's lock file only keeps out other Qt programs and TIOCEXCL does not stop
  // root: an advisory lock also keeps out the programs that take one.
  if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
  // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting while another open of the device
  // holds the lock.
  const int error = errno;
  *failure = error == EWOULDBLOCK ? SerialFailure{SerialError::Held, kHeldText}
                                  : SerialFailure{SerialError::Other, SystemText(error)};
  return false;
}

void UnlockLine(qintptr handle) { ::flock(static_cast<int>(handle), LOCK_UN); }

SerialFailure ExplainLockRefusal(const QString& portName, const QString& qtText) {
  const QString path = QtLockFilePath(portName);
  // With no usable folder, or no lock file in it, there is no owner to name, so the refusal is
  // reported as one of permission.
  if (path.isEmpty() || !QFile::exists(path)) {
    return {SerialError::Permission,
            qtText + QStringLiteral(": no lock folder this user may write (/var/lock, /run/lock, /tmp)")};
  }
  return ExplainLockFile(path, qtText);
}

SerialFailure ExplainLockFile(const QString& lockPath, const QString& qtText) {
  // This object never takes the lock; it serves only to parse the file, so destroying it leaves
  // the file in place.
  QLockFile lock(lockPath);
  qint64 pid = 0;
  QString host;
  QString program;
  if (!lock.getLockInfo(&pid, &host, &program)) {
    return {SerialError::Permission, qtText + QStringLiteral(": the lock file ") + lockPath + QStringLiteral(" cannot be read")};
  }
  const bool otherHost = !host.isEmpty() && host != QSysInfo::machineHostName();
  // Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists under
  // another user. The pid > 0 test comes first because kill treats 0 and negative numbers as
  // process groups.
  const bool running = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  // A pid from another host cannot be checked here, so such a lock counts as held. A local pid
  // 4321 that no longer exists goes on to StaleLock.
  if (running || otherHost) {
    const QString who = program.isEmpty() ? QStringLiteral("process %1").arg(pid)
                                          : QStringLiteral("%1, process %2").arg(program).arg(pid);
    return {SerialError::Held, kHeldText + QStringLiteral(" (") + who + QStringLiteral(", lock file ") + lockPath +
                                   QStringLiteral(")")};
  }
  return {SerialError::StaleLock, QStringLiteral("the stale lock file ") + lockPath +
                                      QStringLiteral(", left by process %1 which has ended, may not be removed by this user")
                                          .arg(pid)};
}

}  // namespace tarvex
