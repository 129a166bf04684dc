#pragma once
// A port the test drives by hand: what the target sends, how much the line takes
// before it is full, whether the device is gone, and the RTS / DTR lines.

#include <QByteArray>

#include <vector>

#include "SerialLine.h"

namespace tarvex::test {

class FakeLine : public SerialLine {
 public:
  // The system's side.
  bool openResult = true;
  SerialFailure openFailure;
  bool baudAccepted = true;
  bool rts = true;  // the kernel raises RTS and DTR when a line is opened
  bool dtr = true;
  int rtsChanges = 0;
  int dtrChanges = 0;
  std::vector<bool> rtsSteps, dtrSteps;  // every setting, in order
  qint32 baud = 0;
  QByteArray incoming;  // sent by the target, not read yet
  QByteArray written;   // taken by the line, in order
  qint64 room = -1;     // bytes the line takes before it is full; -1: no limit
  int failNextWrites = 0;  // writes that fail without the device being gone
  int fullNextWrites = 0;  // writes that find the line full, which then drains unseen
  bool gone = false;
  QString goneWhy = QStringLiteral("Input/output error");
  bool watching = false;
  int resumed = 0;

  void Arrive(const QByteArray& bytes) {
    incoming += bytes;
    emit readyRead();
  }
  // The line drains: it takes up to n more bytes (-1: all), and says so.
  void Drain(qint64 n = -1) {
    room = n;
    if (watching) emit readyWrite();
  }
  void Raise(QSerialPort::SerialPortError e) {
    error_ = e;
    emit errorOccurred(e);
  }

  void setPortName(const QString& name) override { name_ = name; }
  QString portName() const override { return name_; }
  bool open(QIODevice::OpenMode) override {
    open_ = openResult;
    return open_;
  }
  SerialFailure OpenFailure() const override { return openResult ? SerialFailure{} : openFailure; }
  void close() override {
    open_ = false;
    watching = false;
  }
  bool isOpen() const override { return open_; }
  bool setBaudRate(qint32 rate) override {
    baud = rate;
    if (!baudAccepted) error_ = QSerialPort::UnsupportedOperationError;
    return baudAccepted;
  }
  bool setDataBits(QSerialPort::DataBits) override { return true; }
  bool setParity(QSerialPort::Parity) override { return true; }
  bool setStopBits(QSerialPort::StopBits) override { return true; }
  bool setFlowControl(QSerialPort::FlowControl) override { return true; }
  bool setRequestToSend(bool set) override {
    rts = set;
    ++rtsChanges;
    rtsSteps.push_back(set);
    return true;
  }
  bool isRequestToSend() override { return rts; }
  bool setDataTerminalReady(bool set) override {
    dtr = set;
    ++dtrChanges;
    dtrSteps.push_back(set);
    return true;
  }
  bool isDataTerminalReady() override { return dtr; }
  qint64 bytesAvailable() const override { return incoming.size(); }
  qint64 read(char* data, qint64 maxSize) override {
    const qint64 n = std::min<qint64>(maxSize, incoming.size());
    std::copy(incoming.constData(), incoming.constData() + n, data);
    incoming.remove(0, n);
    return n;
  }
  qint64 WriteSome(const char* data, qint64 size, SerialFailure* failure) override {
    if (gone) {
      *failure = {SerialError::Vanished, goneWhy};
      return -1;
    }
    if (failNextWrites > 0) {
      --failNextWrites;
      *failure = {SerialError::Other, QStringLiteral("Invalid argument")};
      return -1;
    }
    if (fullNextWrites > 0) {
      --fullNextWrites;
      return 0;
    }
    const qint64 n = room < 0 ? size : std::min(size, room);
    written.append(data, n);
    if (room >= 0) room -= n;
    return n;
  }
  void WatchWritable(bool on) override { watching = on; }
  bool Gone(QString* why) override {
    if (gone && why) *why = goneWhy;
    return gone;
  }
  void ResumeReading() override { ++resumed; }
  QSerialPort::SerialPortError error() const override { return error_; }
  QString errorString() const override { return QStringLiteral("fake error"); }
  void clearError() override { error_ = QSerialPort::NoError; }

 private:
  QString name_;
  bool open_ = false;
  QSerialPort::SerialPortError error_ = QSerialPort::NoError;
};

}  // namespace tarvex::test
