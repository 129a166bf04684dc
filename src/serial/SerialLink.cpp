#include "SerialLink.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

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

SerialLink::~SerialLink() { ReleaseHandle(); }

void SerialLink::SetEngine(Engine* engine) { engine_ = engine; }

void SerialLink::SetTicking(bool on) {
  if (engine_ == nullptr) return;
  if (on) engine_->StartTicks();
  else engine_->StopTicks();
}

void SerialLink::Fail(const QString& text, const QString& detail) {
  lastErrorDetail_ = detail;
  emit ErrorReported(text, detail);
}

bool SerialLink::OpenPort(const QString& name) {
  lastErrorDetail_.clear();
  vanishing_ = false;
  if (port_.isOpen()) ReleaseHandle();  // a handle left from an open whose caller never said it was open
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
  SetTicking(true);
  // Bytes already queued, or already waiting on the port, are worked off once the
  // caller has told the engine the link is open.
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
  if (engine_ == nullptr || !engine_->PortOpen()) return;
  SetTicking(false);
  ReleaseHandle();
  engine_->LinkClosed();
}

bool SerialLink::PulseLine(ControlLine line, int ms, QString* why) {
  const char* name = line == ControlLine::Dtr ? "DTR" : "RTS";
  if (!port_.isOpen() || vanishing_) {
    if (why) *why = QStringLiteral("the port is not open");
    return false;
  }
  const auto set = [&](bool on) {
    return line == ControlLine::Dtr ? port_.setDataTerminalReady(on) : port_.setRequestToSend(on);
  };
  configuring_ = true;  // a refused line is this call's news, not a vanished port
  const bool asserted = set(true);
  const QString detail = port_.errorString();
  port_.clearError();
  if (!asserted) {
    configuring_ = false;
    if (why) {
      *why = QStringLiteral("%1 has no %2 line to pulse (%3)").arg(openedName_, QLatin1String(name), detail);
    }
    return false;
  }
  QThread::msleep(static_cast<unsigned long>(ms));
  const bool released = set(false);
  port_.clearError();
  configuring_ = false;
  if (!released && why) *why = QStringLiteral("%1 could not be released").arg(QLatin1String(name));
  return released;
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

void SerialLink::Pump() {
  pumpQueued_ = false;
  if (pumping_ || engine_ == nullptr) return;
  pumping_ = true;
  int ticks = 0;
  bool moreWork = false;
  while (engine_->Ticking()) {
    const bool pending = port_.isOpen() && !vanishing_ && port_.bytesAvailable() > 0;
    if (engine_->QueueEmpty() && !pending) break;
    if (ticks == kMaxTicksPerPump) {
      moreWork = true;
      break;
    }
    engine_->Tick();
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
  SetTicking(false);
  if (engine_ != nullptr) engine_->LinkClosed();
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
