#pragma once
// Writing to the open port without ever waiting, and telling a full line from a
// removed device. LineIo_posix.cpp writes to the descriptor itself, so the
// system's errno tells EAGAIN (full: wait) from EIO or a hang-up (gone).
// LineIo_other.cpp leaves the writing to QSerialPort's own buffer.

#include <QSerialPort>
#include <QString>

#include <functional>
#include <memory>

#include "SerialError.h"

class QSocketNotifier;

namespace tarvex {

class LineIo {
 public:
  // writable: called when the line can take bytes again while watched.
  LineIo(QSerialPort& port, std::function<void()> writable);
  ~LineIo();
  LineIo(const LineIo&) = delete;
  LineIo& operator=(const LineIo&) = delete;

  // Right after the open, and before the close.
  void Attach();
  void Detach();

  qint64 Write(const char* data, qint64 size, SerialFailure* failure);
  void Watch(bool on);
  qint64 Buffered() const;
  bool Gone(QString* why) const;

 private:
  QSerialPort& port_;
  std::function<void()> writable_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool watching_ = false;
};

}  // namespace tarvex
