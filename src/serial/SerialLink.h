#pragma once
// The serial port behind a protocol's byte port. The port drives its client: when
// bytes arrive, the client is served back to back until it holds no work and
// nothing is pending, so a request is answered at once and a silent target costs
// nothing (no 1 ms polling). A client that waits on an answer asks the link's
// timer to call it back.

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <memory>

#include "Ports.h"
#include "SerialError.h"
#include "SerialLine.h"

namespace tarvex {

class SerialLink : public QObject, public BytePort, public LinkTimer {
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
  // How long ReopenPort holds the port closed.
  static constexpr unsigned long kReopenClosedMs = 50;

  explicit SerialLink(QObject* parent = nullptr);
  // On another line than the system's port (tests).
  explicit SerialLink(std::unique_ptr<SerialLine> line, QObject* parent = nullptr);
  ~SerialLink() override;

  // The client this port drives and whose link state it reports (LinkStarted,
  // LinkStopped); set before the first open.
  void SetClient(LinkClient* client) { client_ = client; }
  LinkClient* Client() const { return client_; }

  // Opens the port (ttyUSB0, COM3 or a full path such as /dev/pts/4) exclusively
  // at baud, 8N1, no flow control, RTS held off, every other line setting left as
  // it was, and starts serving the client. Does not tell the client the link is
  // open: a caller that gets true calls its LinkOpened().
  bool OpenPort(const QString& name, int32_t baud);
  // Closes the port for kReopenClosedMs and opens it again at baud, the client's link
  // kept open and none the wiser: a new rate, or the reset a board wired to DTR gets
  // from a new open where the port has no line to pulse. A port that does not open
  // again is lost (PortVanished), and false comes back with the reason.
  bool ReopenPort(int32_t baud, QString* why = nullptr);
  // When the client's link is open: stops serving it, closes the port, LinkStopped().
  void ClosePort();

  bool IsOpen() const { return client_ != nullptr && client_->PortOpen(); }
  bool HandleOpen() const { return port_.isOpen(); }
  // The rate of the last open.
  int32_t Baud() const { return baud_; }
  // Whether the port drives its client.
  bool Ticking() const { return client_ != nullptr && client_->Serving(); }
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

  // LinkTimer: calls the client's TimeUp() once ms have passed (0: on the next
  // turn of the event loop).
  void Arm(uint32_t ms) override;
  void Cancel() override { timer_.stop(); }

  // Serves the client while there is work; also called by the port itself.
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
  bool OpenHandle(const QString& name, int32_t baud);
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
  LinkClient* client_ = nullptr;
  QTimer timer_;
  int32_t baud_ = 0;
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
