#include "SerialLink.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#endif
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tarvex {

SerialLink::SerialLink(QObject* parent) : QObject(parent) {
  connect(&port_, &QSerialPort::readyRead, this, &SerialLink::Pump);
  connect(&port_, &QSerialPort::errorOccurred, this, &SerialLink::OnError);
}

SerialLink::~SerialLink() {
  if (engine_ != nullptr) engine_->SetTimerEnabled = nullptr;
  ReleaseHandle();
}

void SerialLink::SetEngine(Engine* engine) {
  if (engine_ != nullptr) engine_->SetTimerEnabled = nullptr;
  engine_ = engine;
  if (engine_ != nullptr) {
    // The tick switches "RevTimer" off when it finds the port closed.
    engine_->SetTimerEnabled = [this](bool enabled) { timerEnabled_ = enabled; };
    engine_->TimerEnabled = timerEnabled_;
  }
}

void SerialLink::SetTimer(bool enabled) {
  timerEnabled_ = enabled;
  if (engine_ != nullptr) engine_->TimerEnabled = enabled;
}

void SerialLink::Fail(const QString& text, const QString& detail) {
  lastErrorDetail_ = detail;
  emit ErrorReported(text, detail);
}

bool SerialLink::OpenPort(const QString& name) {
  lastErrorDetail_.clear();
  vanishing_ = false;
  if (port_.isOpen()) ReleaseHandle();  // a handle left from an open whose caller never set PortOpen
  const QString openError = QString::fromLatin1(kOpenErrorPrefix) + name;
  if (name.isEmpty()) {
    Fail(openError, QStringLiteral("no port name given"));
    return false;
  }

#if defined(Q_OS_LINUX) && defined(TIOCGEXCL)
  // Root passes another program's TIOCEXCL, so ask the line whether it is held
  // (others get EBUSY). The probe stays open over Qt's open: closing the only
  // descriptor of a line would hang it up (HUPCL).
  const QString path = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
  const int probe = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  int held = 0;
  if ((probe < 0 && errno == EBUSY) || (probe >= 0 && ::ioctl(probe, TIOCGEXCL, &held) == 0 && held != 0)) {
    if (probe >= 0) ::close(probe);
    Fail(openError, QStringLiteral("the port is held by another program"));
    return false;
  }
  struct ProbeCloser {
    int fd;
    ~ProbeCloser() {
      if (fd >= 0) ::close(fd);
    }
  } probeCloser{probe};
#endif

  configuring_ = true;
  port_.setPortName(name);
  const bool opened = port_.open(QIODevice::ReadWrite);
  const QSerialPort::SerialPortError openFailure = port_.error();
  const QString openDetail = port_.errorString();
  port_.clearError();
  configuring_ = false;
  if (!opened) {
    switch (openFailure) {
      case QSerialPort::DeviceNotFoundError:
      case QSerialPort::PermissionError:
      case QSerialPort::OpenError:
        Fail(openError, openDetail);
        break;
      case QSerialPort::UnknownError:
        // Qt tells a folder from a serial line only by failing its settings.
        if (QFileInfo(port_.portName()).isDir() || QFileInfo(name).isDir()) {
          Fail(openError, openDetail);
        } else {
          Fail(QString::fromLatin1(kGetStatusError), openDetail);
        }
        break;
      default:
        // The device opened but its line settings could not be read (not a
        // serial line at all, say).
        Fail(QString::fromLatin1(kGetStatusError), openDetail);
        break;
    }
    return false;
  }

#ifdef Q_OS_UNIX
  // Qt's lock file only keeps out other Qt programs and TIOCEXCL does not stop
  // root: an advisory lock also keeps out the programs that take one.
  if (::flock(static_cast<int>(port_.handle()), LOCK_EX | LOCK_NB) != 0) {
    const QString why = errno == EWOULDBLOCK ? QStringLiteral("the port is held by another program")
                                             : QString::fromLocal8Bit(std::strerror(errno));
    port_.close();
    Fail(openError, why);
    return false;
  }
  locked_ = true;
#endif

  configuring_ = true;
  const bool configured = port_.setBaudRate(BaudRate) && port_.setDataBits(QSerialPort::Data8) &&
                          port_.setParity(QSerialPort::NoParity) &&
                          port_.setStopBits(QSerialPort::OneStop) &&
                          port_.setFlowControl(QSerialPort::NoFlowControl);
  const QString configDetail = port_.errorString();
  if (configured) {
    // A pseudo-terminal has no RTS line: that must not fail the open.
    port_.setRequestToSend(false);
  }
  port_.clearError();
  configuring_ = false;
  if (!configured) {
    ReleaseHandle();
    Fail(QString::fromLatin1(kSetStatusError),
         BaudRate <= 0 ? QStringLiteral("no baud rate chosen") : configDetail);
    return false;
  }

  openedName_ = name;
  SetTimer(true);
  // Bytes already queued, or already waiting on the port, are worked off once the
  // caller has set PortOpen and ReadReady.
  if (!pumpQueued_) {
    pumpQueued_ = true;
    QMetaObject::invokeMethod(this, &SerialLink::Pump, Qt::QueuedConnection);
  }
  return true;
}

void SerialLink::ReleaseHandle() {
  if (!port_.isOpen()) return;
#ifdef Q_OS_UNIX
  if (locked_) ::flock(static_cast<int>(port_.handle()), LOCK_UN);
#endif
  locked_ = false;
  configuring_ = true;  // errors raised by closing a dead device are nobody's news
  port_.close();
  port_.clearError();
  configuring_ = false;
}

void SerialLink::ClosePort() {
  if (engine_ == nullptr || !engine_->PortOpen) return;
  SetTimer(false);
  ReleaseHandle();
  engine_->PortOpen = false;
  engine_->ReadReady = false;
}

int SerialLink::Read(uint8_t* buffer, uint32_t maxBytes) {
  if (!port_.isOpen() || vanishing_) return -1;
  const qint64 got = port_.read(reinterpret_cast<char*>(buffer), maxBytes);
  return got < 0 ? -1 : static_cast<int>(got);
}

bool SerialLink::WriteByte(uint8_t byte) {
  if (!port_.isOpen() || vanishing_) return false;
  const char c = static_cast<char>(byte);
  return port_.write(&c, 1) == 1;
}

void SerialLink::ClearError() {
  if (!vanishing_) port_.clearError();
}

void SerialLink::Flush() {
  if (port_.isOpen() && !vanishing_ && port_.bytesToWrite() > 0) port_.flush();
}

bool SerialLink::SetDataTerminalReady(bool asserted) {
  if (!port_.isOpen() || vanishing_) return false;
  configuring_ = true;  // a line without DTR is no port error
  const bool done = port_.setDataTerminalReady(asserted);
  port_.clearError();
  configuring_ = false;
  return done;
}

void SerialLink::Pump() {
  pumpQueued_ = false;
  if (pumping_ || engine_ == nullptr) return;
  pumping_ = true;
  int ticks = 0;
  bool moreWork = false;
  while (timerEnabled_) {
    const bool pending = port_.isOpen() && !vanishing_ && port_.bytesAvailable() > 0;
    if (engine_->QueueEmpty() && !pending) break;
    if (ticks == kMaxTicksPerPump) {
      moreWork = true;
      break;
    }
    engine_->RevTimerTimer();
    ++ticks;
  }
  // Writes are buffered by the port; hand them to the driver now rather than on
  // the next turn of the event loop.
  if (port_.isOpen() && !vanishing_ && port_.bytesToWrite() > 0) port_.flush();
  pumping_ = false;
  if (moreWork && !pumpQueued_) {
    pumpQueued_ = true;
    QMetaObject::invokeMethod(this, &SerialLink::Pump, Qt::QueuedConnection);
  }
}

void SerialLink::OnError(QSerialPort::SerialPortError error) {
  if (configuring_ || vanishing_ || !port_.isOpen()) return;
  switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
      break;
    default:
      return;
  }
  // The port reports this from inside its own notifier and, left open, would
  // report it again on every turn of the event loop: stop using it now and close
  // it once the notifier has returned.
  vanishing_ = true;
  SetTimer(false);
  if (engine_ != nullptr) {
    engine_->PortOpen = false;
    engine_->ReadReady = false;
  }
  lastErrorDetail_ = port_.errorString();
  // A hung-up line reads as end of file, which Qt words as an unknown error.
  if (lastErrorDetail_.isEmpty() || lastErrorDetail_ == QLatin1String("Unknown error")) {
    lastErrorDetail_ = QStringLiteral("the line was hung up");
  }
  QMetaObject::invokeMethod(this, &SerialLink::CloseVanished, Qt::QueuedConnection);
}

void SerialLink::CloseVanished() {
  if (!vanishing_) return;
  ReleaseHandle();
  vanishing_ = false;
  emit PortVanished(openedName_, lastErrorDetail_);
}

}  // namespace tarvex
