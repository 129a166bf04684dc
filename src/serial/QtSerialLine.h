/*
 * Forwards settings, control lines and reads to one QSerialPort, while writes, write readiness and
 * the check for a vanished device go through io_, built on that same port. open() probes the
 * device, opens it, locks the line and only then attaches io_; close() undoes these steps in
 * reverse.
 */
#pragma once
// The real port: QSerialPort, with the platform's lock and write seams.

#include <QSerialPort>

#include "LineIo.h"
#include "SerialLine.h"

namespace tarvex {

class QtSerialLine : public SerialLine {
  Q_OBJECT

 public:
  explicit QtSerialLine(QObject* parent = nullptr);
  ~QtSerialLine() override;

  void setPortName(const QString& name) override { port_.setPortName(name); }
  QString portName() const override { return port_.portName(); }
  bool open(QIODevice::OpenMode mode) override;
  // Covers refusals by the probe and the lock as well, which error() and errorString() miss
  // because they speak for port_ alone.
  SerialFailure OpenFailure() const override { return openFailure_; }
  void close() override;
  bool isOpen() const override { return port_.isOpen(); }

  bool setBaudRate(qint32 rate) override { return port_.setBaudRate(rate); }
  bool setDataBits(QSerialPort::DataBits bits) override { return port_.setDataBits(bits); }
  bool setParity(QSerialPort::Parity parity) override { return port_.setParity(parity); }
  bool setStopBits(QSerialPort::StopBits bits) override { return port_.setStopBits(bits); }
  bool setFlowControl(QSerialPort::FlowControl flow) override { return port_.setFlowControl(flow); }
  bool setRequestToSend(bool set) override { return port_.setRequestToSend(set); }
  bool isRequestToSend() override { return port_.isRequestToSend(); }
  bool setDataTerminalReady(bool set) override { return port_.setDataTerminalReady(set); }
  bool isDataTerminalReady() override { return port_.isDataTerminalReady(); }

  qint64 bytesAvailable() const override { return port_.bytesAvailable(); }
  qint64 read(char* data, qint64 maxSize) override { return port_.read(data, maxSize); }
  qint64 WriteSome(const char* data, qint64 size, SerialFailure* failure) override {
    return io_.Write(data, size, failure);
  }
  void WatchWritable(bool on) override { io_.Watch(on); }
  qint64 bytesToWrite() const override { return io_.Buffered(); }
  bool Gone(QString* why) override { return io_.Gone(why); }
  void ResumeReading() override;

  QSerialPort::SerialPortError error() const override { return port_.error(); }
  QString errorString() const override { return port_.errorString(); }
  void clearError() override { port_.clearError(); }

 private:
  QSerialPort port_;
  // Must stay declared after port_: it is constructed from it and, as members are destroyed in
  // reverse order, goes first.
  LineIo io_;
  SerialFailure openFailure_;
  // True only once LockLine has succeeded, so close() never unlocks a line that was not locked.
  bool locked_ = false;
};

}  // namespace tarvex
