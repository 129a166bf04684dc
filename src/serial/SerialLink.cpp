#include "SerialLink.h"

#include <QMetaObject>
#include <QSignalBlocker>
#include <QThread>

#include <algorithm>
#include <limits>

#include "QtSerialLine.h"

namespace tarvex {

SerialLink::SerialLink(QObject* parent) : SerialLink(std::make_unique<QtSerialLine>(), parent) {}

SerialLink::SerialLink(std::unique_ptr<SerialLine> line, QObject* parent)
    : QObject(parent), ownedPort_(std::move(line)), port_(*ownedPort_) {
  connect(&port_, &SerialLine::readyRead, this, &SerialLink::Pump);
  connect(&port_, &SerialLine::errorOccurred, this, &SerialLink::OnError);
  connect(&port_, &SerialLine::readyWrite, this, &SerialLink::OnWritable);
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (client_ != nullptr) client_->TimeUp();
    WritePending();
  });
}

SerialLink::~SerialLink() { ReleaseHandle(); }

void SerialLink::Arm(uint32_t ms) {
  timer_.start(static_cast<int>(std::min<uint32_t>(ms, std::numeric_limits<int>::max())));
}

void SerialLink::Fail(const QString& text, SerialError kind, const QString& detail) {
  lastErrorDetail_ = detail;
  lastErrorKind_ = kind;
  emit ErrorReported(text, detail, kind);
}

bool SerialLink::OpenPort(const QString& name, int32_t baud) {
  if (port_.isOpen()) ReleaseHandle();  // a handle left from an open whose caller never said it was open
  if (!OpenHandle(name, baud)) return false;
  openedName_ = name;
  if (client_ != nullptr) client_->LinkStarted();
  // Bytes already queued, or already waiting on the port, are worked off once the
  // caller has told the engine the link is open.
  QueuePump();
  return true;
}

bool SerialLink::OpenHandle(const QString& name, int32_t baud) {
  baud_ = baud;
  lastErrorDetail_.clear();
  lastErrorKind_ = SerialError::None;
  vanishing_ = false;
  const QString openError = QString::fromLatin1(kOpenErrorPrefix) + name;
  if (name.isEmpty()) {
    Fail(openError, SerialError::NotFound, QStringLiteral("no port name given"));
    return false;
  }

  configuring_ = true;
  port_.setPortName(name);
  const bool opened = port_.open(QIODevice::ReadWrite);
  const SerialFailure openFailure = port_.OpenFailure();
  port_.clearError();
  configuring_ = false;
  if (!opened) {
    // A device that opened but has no line settings to read is not a serial line.
    Fail(openFailure.kind == SerialError::NotSerial ? QString::fromLatin1(kGetStatusError) : openError,
         openFailure.kind, openFailure.detail);
    return false;
  }

  configuring_ = true;
  const bool configured = port_.setBaudRate(baud_) && port_.setDataBits(QSerialPort::Data8) &&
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
    Fail(QString::fromLatin1(kSetStatusError), SerialError::SettingsRefused,
         baud_ <= 0 ? QStringLiteral("no baud rate chosen") : configDetail);
    return false;
  }
  return true;
}

void SerialLink::ReleaseHandle() {
  pending_.clear();
  pendingPos_ = 0;
  if (!port_.isOpen()) return;
  configuring_ = true;  // errors raised by closing a dead device are nobody's news
  port_.close();
  port_.clearError();
  configuring_ = false;
}

void SerialLink::ClosePort() {
  if (client_ == nullptr || !client_->PortOpen()) return;
  timer_.stop();
  ReleaseHandle();
  client_->LinkStopped();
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
  // A board resets on the line's edge to asserted, through its 100 nF capacitor. The
  // open has asserted DTR and RTS already where the system does so (Linux, macOS), so
  // the line is let go first for the capacitor to settle (its 10 k make 1 ms), and the
  // edge comes from this call whatever the line was. It is left released: a board that
  // wires the line to RESET without a capacitor would stay in reset otherwise.
  constexpr unsigned long kSettleMs = 20;
  bool asserted = set(false);
  if (asserted) {
    QThread::msleep(kSettleMs);
    asserted = set(true);
  }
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

bool SerialLink::ReopenPort(int32_t baud, QString* why) {
  if (!port_.isOpen() || vanishing_ || openedName_.isEmpty()) {
    if (why) *why = QStringLiteral("the port is not open");
    return false;
  }
  ReleaseHandle();
  // Closed long enough for DTR's drop to let a board's reset capacitor charge, so the
  // open's rise resets it, and for the other end to see the port closed at all.
  QThread::msleep(kReopenClosedMs);
  bool opened = false;
  {
    // A port that does not come back is lost, not an operator's failed open.
    const QSignalBlocker quiet(this);
    opened = OpenHandle(openedName_, baud);
  }
  if (!opened) {
    const QString detail =
        lastErrorDetail_.isEmpty() ? QStringLiteral("it did not open again") : lastErrorDetail_;
    if (why) *why = detail;
    LoseLine(SerialError::Vanished, detail);
    return false;
  }
  QueuePump();
  return true;
}

int SerialLink::Read(uint8_t* buffer, uint32_t maxBytes) {
  if (!port_.isOpen() || vanishing_) return -1;
  const qint64 got = port_.read(reinterpret_cast<char*>(buffer), maxBytes);
  return got < 0 ? -1 : static_cast<int>(got);
}

bool SerialLink::WriteByte(uint8_t byte) {
  if (!port_.isOpen() || vanishing_) return false;
  // A line that takes nothing while this much waits is stuck, not slow.
  if (PendingBytes() >= kMaxPendingBytes) {
    LoseLine(SerialError::Overflow, QStringLiteral("%1 bytes wait for a line that has stopped taking them")
                                        .arg(PendingBytes()));
    return false;
  }
  pending_.append(static_cast<char>(byte));
  return true;
}

void SerialLink::ClearError() {
  if (!vanishing_) port_.clearError();
}

void SerialLink::Flush() { WritePending(); }

void SerialLink::WritePending() {
  if (!port_.isOpen()) return;
  if (vanishing_) {
    port_.WatchWritable(false);  // a hung-up line is always writable
    return;
  }
  while (pendingPos_ < pending_.size()) {
    SerialFailure failure;
    const qint64 n = port_.WriteSome(pending_.constData() + pendingPos_, pending_.size() - pendingPos_, &failure);
    if (n > 0) {
      pendingPos_ += n;
    } else if (n == 0) {
      // The line is full: the rest goes, in order, as it drains.
      port_.WatchWritable(true);
      if (pendingPos_ > 65536) {
        pending_.remove(0, pendingPos_);
        pendingPos_ = 0;
      }
      return;
    } else if (failure.kind == SerialError::Vanished) {
      LoseLine(failure.kind, failure.detail);
      return;
    } else {
      // A failed write that is no removal: that byte is given up, the rest still written.
      ++pendingPos_;
    }
  }
  pending_.clear();
  pendingPos_ = 0;
  port_.WatchWritable(false);
}

void SerialLink::OnWritable() {
  WritePending();
  if (pendingPos_ == pending_.size()) QueuePump();
}

void SerialLink::QueuePump() {
  if (pumpQueued_) return;
  pumpQueued_ = true;
  QMetaObject::invokeMethod(this, &SerialLink::Pump, Qt::QueuedConnection);
}

void SerialLink::Pump() {
  pumpQueued_ = false;
  if (pumping_ || client_ == nullptr) return;
  pumping_ = true;
  int ticks = 0;
  bool moreWork = false;
  bool heldByLine = false;
  while (client_->Serving()) {
    // A write holds the tick until the line has taken it.
    if (pendingPos_ < pending_.size()) {
      heldByLine = true;
      break;
    }
    const bool pending = port_.isOpen() && !vanishing_ && port_.bytesAvailable() > 0;
    if (!client_->HasWork() && !pending) break;
    if (ticks == kMaxTicksPerPump) {
      moreWork = true;
      break;
    }
    client_->Serve();
    ++ticks;
  }
  WritePending();
  pumping_ = false;
  // A line that has drained by now sends no word of it.
  if (moreWork || (heldByLine && pendingPos_ == pending_.size())) QueuePump();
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
  // A full output buffer (EAGAIN), or a read that found nothing, is no removal:
  // the device decides, not the error's name.
  QString why;
  if (!port_.Gone(&why)) {
    port_.clearError();
    port_.ResumeReading();
    QueuePump();
    return;
  }
  LoseLine(SerialError::Vanished, why);
}

void SerialLink::LoseLine(SerialError kind, const QString& detail) {
  // The port reports this from inside its own notifier and, left open, would
  // report it again on every turn of the event loop: stop using it now and close
  // it once the notifier has returned.
  vanishing_ = true;
  timer_.stop();
  if (client_ != nullptr) client_->LinkStopped();
  lastErrorKind_ = kind;
  lastErrorDetail_ = detail;
  QMetaObject::invokeMethod(this, &SerialLink::CloseVanished, Qt::QueuedConnection);
}

void SerialLink::CloseVanished() {
  if (!vanishing_) return;
  ReleaseHandle();
  vanishing_ = false;
  emit PortVanished(openedName_, lastErrorDetail_, lastErrorKind_);
}

}  // namespace tarvex
