#include "LineIo.h"

#include <QSerialPortInfo>
#include <QSocketNotifier>

// QSerialPort writes in the background where the system has no EAGAIN on a full
// line (Windows' overlapped writes): its buffer holds what waits.

namespace tarvex {

LineIo::LineIo(QSerialPort& port, std::function<void()> writable) : port_(port), writable_(std::move(writable)) {
  QObject::connect(&port_, &QSerialPort::bytesWritten, [this] {
    if (watching_ && writable_) writable_();
  });
}

LineIo::~LineIo() = default;

void LineIo::Attach() {}

void LineIo::Detach() { watching_ = false; }

qint64 LineIo::Write(const char* data, qint64 size, SerialFailure* failure) {
  const qint64 n = port_.write(data, size);
  if (n < 0) *failure = {SerialError::Other, port_.errorString()};
  return n;
}

void LineIo::Watch(bool on) { watching_ = on; }

qint64 LineIo::Buffered() const { return port_.bytesToWrite(); }

bool LineIo::Gone(QString* why) const {
  // Removed: the system no longer lists the port.
  if (port_.error() != QSerialPort::ResourceError) return false;
  if (!QSerialPortInfo(port_).isNull()) return false;
  if (why) *why = port_.errorString();
  return true;
}

}  // namespace tarvex
