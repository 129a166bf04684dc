#pragma once
// The serial port behind the engine's byte port. The port drives the ticks: when
// bytes arrive, the engine's tick runs back to back until its queue is worked off
// and nothing is pending, so a request is answered at once and a silent target
// costs nothing (no 1 ms polling).

#include <QObject>
#include <QSerialPort>
#include <QString>

#include "Engine.h"
#include "Ports.h"

namespace tarvex {

class SerialLink : public QObject, public BytePort {
  Q_OBJECT

 public:
  // The three texts an open can end with.
  static constexpr const char* kOpenErrorPrefix = "Error Opening ";
  static constexpr const char* kGetStatusError = "Get COMM Port Status ERROR!";
  static constexpr const char* kSetStatusError = "Set COMM Port Status ERROR!";

  // Upper bound of ticks run for one wake-up before the event loop gets a turn.
  static constexpr int kMaxTicksPerPump = 8192;

  explicit SerialLink(QObject* parent = nullptr);
  ~SerialLink() override;

  // The engine whose ticks this port drives and whose PortOpen / ReadReady /
  // TimerEnabled it keeps; set once, before the first open.
  void SetEngine(Engine* engine);
  Engine* EngineOf() const { return engine_; }

  // The port to open (ttyUSB0, COM3 or a full path such as /dev/pts/4) and its rate.
  QString PortName;
  int32_t BaudRate = 0;

  // Opens the port exclusively, 8N1, no flow control, RTS held off, every other
  // line setting left as it was, and enables the ticks ("RevTimer"). Does not set
  // PortOpen / ReadReady: a caller that gets true sets both.
  bool OpenPort(const QString& name);
  // When PortOpen: stops the ticks, closes the port, clears PortOpen and ReadReady.
  void ClosePort();

  bool IsOpen() const { return engine_ != nullptr && engine_->PortOpen; }
  bool HandleOpen() const { return port_.isOpen(); }
  // "RevTimer" Enabled.
  bool TimerEnabled() const { return timerEnabled_; }
  // Why the last open failed, in the platform's words ("Permission denied", ...).
  const QString& LastErrorDetail() const { return lastErrorDetail_; }
  // The name the port was last opened by.
  const QString& OpenedName() const { return openedName_; }

  // BytePort: non-blocking read, one buffered write per byte, error clearing.
  int Read(uint8_t* buffer, uint32_t maxBytes) override;
  bool WriteByte(uint8_t byte) override;
  void ClearError() override;
  void Flush() override;

  // Runs ticks while there is work; also called by the port itself.
  void Pump();

  // Drives DTR (true: asserted), for boards reset through it; false when the line
  // has none (a pseudo-terminal) or the port is not open.
  bool SetDataTerminalReady(bool asserted);

 signals:
  // One of the three texts of an open (the window shows it in a dialog); detail
  // is the platform's reason, for the command line's advice.
  void ErrorReported(const QString& text, const QString& detail);
  // The device went away under an open port (pty master closed, adapter pulled):
  // the port has been closed.
  void PortVanished(const QString& name, const QString& detail);

 private:
  void SetTimer(bool enabled);
  void OnError(QSerialPort::SerialPortError error);
  void Fail(const QString& text, const QString& detail);
  void ReleaseHandle();
  void CloseVanished();

  QSerialPort port_;
  Engine* engine_ = nullptr;
  bool timerEnabled_ = false;
  bool pumping_ = false;
  bool pumpQueued_ = false;
  bool locked_ = false;
  bool configuring_ = false;
  bool vanishing_ = false;
  QString lastErrorDetail_;
  QString openedName_;
};

}  // namespace tarvex
