#pragma once
// The serial port behind the engine's byte port. The port drives the ticks: when
// bytes arrive, the engine's tick runs back to back until its queue is worked off
// and nothing is pending, so a request is answered at once and a silent target
// costs nothing (no 1 ms polling).

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <memory>

#include "Engine.h"
#include "Ports.h"
#include "SerialError.h"
#include "SerialLine.h"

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
  // What may wait for a line that takes nothing before the link gives up on it.
  static constexpr qint64 kMaxPendingBytes = 1024 * 1024;

  explicit SerialLink(QObject* parent = nullptr);
  // On another line than the system's port (tests).
  explicit SerialLink(std::unique_ptr<SerialLine> line, QObject* parent = nullptr);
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
  // Why the last open failed, or the port was lost, in the platform's words
  // ("Permission denied", ...), and of which kind.
  const QString& LastErrorDetail() const { return lastErrorDetail_; }
  SerialError LastErrorKind() const { return lastErrorKind_; }
  // Bytes written that the line has not taken yet; no tick runs while any wait.
  qint64 PendingBytes() const { return pending_.size() - pendingPos_ + port_.bytesToWrite(); }

  // Asserts DTR or RTS for ms milliseconds, then releases it (boards whose reset
  // hangs on that line through a capacitor). False, with the reason in why, when
  // the port has no such line (a pseudo-terminal) or it cannot be set.
  enum class ControlLine { Dtr, Rts };
  bool PulseLine(ControlLine line, int ms, QString* why);

  // BytePort: non-blocking read, one buffered write per byte (kept, in order,
  // until the line takes it), error clearing.
  int Read(uint8_t* buffer, uint32_t maxBytes) override;
  bool WriteByte(uint8_t byte) override;
  void ClearError() override;
  void Flush() override;

  // Runs ticks while there is work; also called by the port itself.
  void Pump();

 signals:
  // One of the three texts of an open (the window shows it in a dialog); detail
  // is the platform's reason, kind what the command line picks its advice by.
  void ErrorReported(const QString& text, const QString& detail, tarvex::SerialError kind);
  // The port has been closed under the open link: its device went away (pty
  // master closed, adapter pulled: Vanished), or the line took nothing while
  // more than kMaxPendingBytes waited (Overflow).
  void PortVanished(const QString& name, const QString& detail, tarvex::SerialError kind);

 private:
  void SetTicking(bool on);
  void OnError(QSerialPort::SerialPortError error);
  void LoseLine(SerialError kind, const QString& detail);
  void Fail(const QString& text, SerialError kind, const QString& detail);
  void ReleaseHandle();
  void CloseVanished();
  void WritePending();
  void OnWritable();
  void QueuePump();

  std::unique_ptr<SerialLine> ownedPort_;
  SerialLine& port_;
  Engine* engine_ = nullptr;
  bool pumping_ = false;
  bool pumpQueued_ = false;
  bool configuring_ = false;
  bool vanishing_ = false;
  QByteArray pending_;  // written, not yet taken by the line; from pendingPos_ on
  qsizetype pendingPos_ = 0;
  QString lastErrorDetail_;
  SerialError lastErrorKind_ = SerialError::None;
  QString openedName_;
};

}  // namespace tarvex
