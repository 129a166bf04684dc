#pragma once
// The seam between the link and the port: the part of QSerialPort the link uses,
// under QSerialPort's own names, plus a write that never waits and a way to ask
// whether the device is gone. QtSerialLine is the real one; tests put a fake here.

#include <QIODevice>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include "SerialError.h"

namespace tarvex {

class SerialLine : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual void setPortName(const QString& name) = 0;
  virtual QString portName() const = 0;
  // Opens the port exclusively; on false, OpenFailure() says why.
  virtual bool open(QIODevice::OpenMode mode) = 0;
  virtual SerialFailure OpenFailure() const = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;

  virtual bool setBaudRate(qint32 rate) = 0;
  virtual bool setDataBits(QSerialPort::DataBits bits) = 0;
  virtual bool setParity(QSerialPort::Parity parity) = 0;
  virtual bool setStopBits(QSerialPort::StopBits bits) = 0;
  virtual bool setFlowControl(QSerialPort::FlowControl flow) = 0;
  virtual bool setRequestToSend(bool set) = 0;
  virtual bool isRequestToSend() = 0;
  virtual bool setDataTerminalReady(bool set) = 0;
  virtual bool isDataTerminalReady() = 0;

  virtual qint64 bytesAvailable() const = 0;
  virtual qint64 read(char* data, qint64 maxSize) = 0;
  // Hands bytes to the driver without waiting: the count it took, 0 when the line
  // is full (readyWrite follows once WatchWritable is on and it drains), -1 when
  // the write failed (failure says why; Vanished when the device is gone).
  virtual qint64 WriteSome(const char* data, qint64 size, SerialFailure* failure) = 0;
  virtual void WatchWritable(bool on) = 0;
  // Bytes taken by WriteSome that the line still buffers itself (0 where the
  // driver takes them directly).
  virtual qint64 bytesToWrite() const { return 0; }
  // Whether the device behind the open port is gone (hung up, unplugged); why
  // gets the system's words.
  virtual bool Gone(QString* why) = 0;
  // Reading again after a read error that was no removal.
  virtual void ResumeReading() {}

  virtual QSerialPort::SerialPortError error() const = 0;
  virtual QString errorString() const = 0;
  virtual void clearError() = 0;

 signals:
  void readyRead();
  void readyWrite();
  void errorOccurred(QSerialPort::SerialPortError error);
};

}  // namespace tarvex
