#include "QtSerialLine.h"

#include "PortLock.h"
#include "PortSelection.h"

namespace tarvex {

QtSerialLine::QtSerialLine(QObject* parent)
    : SerialLine(parent), io_(port_, [this] { emit readyWrite(); }) {
  connect(&port_, &QSerialPort::readyRead, this, &SerialLine::readyRead);
  connect(&port_, &QSerialPort::errorOccurred, this, &SerialLine::errorOccurred);
}

QtSerialLine::~QtSerialLine() { close(); }

bool QtSerialLine::open(QIODevice::OpenMode mode) {
  openFailure_ = {};
  // The system's own answer first: Qt words every refusal alike.
  OpenProbe probe;
  if (!probe.Check(PortDevicePath(port_.portName()), &openFailure_)) return false;
  if (!port_.open(mode)) {
    const QString text = port_.errorString();
    switch (port_.error()) {
      case QSerialPort::DeviceNotFoundError:
        openFailure_ = {SerialError::NotFound, text};
        break;
      case QSerialPort::PermissionError:
        // The device opened for the probe, so it is Qt's lock file that refused.
        openFailure_ = ExplainLockRefusal(port_.portName(), text);
        break;
      case QSerialPort::OpenError:
        openFailure_ = {SerialError::Other, text};
        break;
      default:
        // The device opened but its line settings could not be read (not a
        // serial line at all, say).
        openFailure_ = {SerialError::NotSerial, text};
        break;
    }
    return false;
  }
  if (!LockLine(port_.handle(), &openFailure_)) {
    port_.close();
    return false;
  }
  locked_ = true;
  io_.Attach();
  return true;
}

void QtSerialLine::close() {
  io_.Detach();
  if (!port_.isOpen()) return;
  if (locked_) UnlockLine(port_.handle());
  locked_ = false;
  port_.close();
}

void QtSerialLine::ResumeReading() {
  // QSerialPort stops its read notifier after a read error; setting the buffer
  // size starts it again.
  if (port_.isOpen()) port_.setReadBufferSize(port_.readBufferSize());
}

}  // namespace tarvex
