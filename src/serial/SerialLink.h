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

  // The engine whose ticks this port drives and whose link state it reports
  // (LinkClosed, StartTicks / StopTicks); set once, before the first open.
  void SetEngine(Engine* engine);
  Engine* EngineOf() const { return engine_; }

  // The port to open (ttyUSB0, COM3 or a full path such as /dev/pts/4) and its rate.
  QString PortName;
  int32_t BaudRate = 0;

  // Opens the port exclusively, 8N1, no flow control, RTS held off, every other
  // line setting left as it was, and starts the engine's ticks. Does not tell the
  // engine the link is open: a caller that gets true calls LinkOpened().
  bool OpenPort(const QString& name);
  // When the engine's link is open: stops the ticks, closes the port, LinkClosed().
  void ClosePort();

  bool IsOpen() const { return engine_ != nullptr && engine_->PortOpen(); }
  bool HandleOpen() const { return port_.isOpen(); }
  // Whether the port drives the engine's ticks.
  bool Ticking() const { return engine_ != nullptr && engine_->Ticking(); }
  // Why the last open failed, in the platform's words ("Permission denied", ...).
  const QString& LastErrorDetail() const { return lastErrorDetail_; }
  // The name the port was last opened by.
  const QString& OpenedName() const { return openedName_; }

  // Asserts DTR or RTS for ms milliseconds, then releases it (boards whose reset
  // hangs on that line through a capacitor). False, with the reason in why, when
  // the port has no such line (a pseudo-terminal) or it cannot be set.
  enum class ControlLine { Dtr, Rts };
  bool PulseLine(ControlLine line, int ms, QString* why);

  // BytePort: non-blocking read, one buffered write per byte, error clearing.
  int Read(uint8_t* buffer, uint32_t maxBytes) override;
  bool WriteByte(uint8_t byte) override;
  void ClearError() override;
  void Flush() override;

  // Runs ticks while there is work; also called by the port itself.
  void Pump();

 signals:
  // One of the three texts of an open (the window shows it in a dialog); detail
  // is the platform's reason, for the command line's advice.
  void ErrorReported(const QString& text, const QString& detail);
  // The device went away under an open port (pty master closed, adapter pulled):
  // the port has been closed.
  void PortVanished(const QString& name, const QString& detail);

 private:
  void SetTicking(bool on);
  void OnError(QSerialPort::SerialPortError error);
  void Fail(const QString& text, const QString& detail);
  void ReleaseHandle();
  void CloseVanished();

  QSerialPort port_;
  Engine* engine_ = nullptr;
  bool pumping_ = false;
  bool pumpQueued_ = false;
  bool locked_ = false;
  bool configuring_ = false;
  bool vanishing_ = false;
  QString lastErrorDetail_;
  QString openedName_;
};

}  // namespace tarvex
