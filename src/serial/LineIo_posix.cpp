/*
 * Sends bytes straight to the port's descriptor without blocking, and lets the event loop tell
 * when there is room again. Write hands over what the kernel takes and returns 0 for a full line;
 * Watch arms the notifier made by Attach, whose signal reaches the writable callback. Attach needs
 * an open port, and Detach has to come before the descriptor is closed.
 */
#include "LineIo.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace tarvex {

LineIo::LineIo(QSerialPort& port, std::function<void()> writable) : port_(port), writable_(std::move(writable)) {}

LineIo::~LineIo() { Detach(); }

void LineIo::Attach() {
  Detach();
  const int fd = static_cast<int>(port_.handle());
  if (fd < 0) return;
  // Qt opens the line non-blocking; a write must never hold the event loop.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  // A new notifier starts enabled, and an idle line is nearly always writable: left on, it would
  // keep waking the event loop with nothing to send.
  notifier_->setEnabled(false);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    if (watching_ && writable_) writable_();
  });
}

void LineIo::Detach() {
  watching_ = false;
  notifier_.reset();
}

qint64 LineIo::Write(const char* data, qint64 size, SerialFailure* failure) {
  const int fd = static_cast<int>(port_.handle());
  for (;;) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
    // May be less than size: of 300 bytes offered the kernel may take 120, and the caller still
    // holds the other 180.
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    QString why;
    // errno was copied first because Gone makes system calls of its own; it is asked only about
    // codes outside this list.
    const bool gone = error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF ||
                      Gone(&why);
    *failure = {gone ? SerialError::Vanished : SerialError::Other, QString::fromLocal8Bit(std::strerror(error))};
    return -1;
  }
}

void LineIo::Watch(bool on) {
  watching_ = on;
  if (notifier_) notifier_->setEnabled(on);
}

qint64 LineIo::Buffered() const { return 0; }

bool LineIo::Gone(QString* why) const {
  const int fd = static_cast<int>(port_.handle());
  if (fd < 0) {
    if (why) *why = QStringLiteral("the port is closed");
    return true;
  }
  pollfd p{fd, POLLOUT, 0};
  // A time-out of 0 returns at once, and poll reports the three hang-up and error bits although
  // only POLLOUT is requested.
  if (::poll(&p, 1, 0) < 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  // A hung-up line refuses every request with EIO; say so in the system's words.
  termios t{};
  if (why) {
    *why = ::tcgetattr(fd, &t) != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                    : QStringLiteral("the line was hung up");
  }
  return true;
}

}  // namespace tarvex
