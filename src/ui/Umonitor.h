#pragma once
// The communication monitor: shows every byte from the port (hex codes or
// characters) while it is open, instead of handing it to the dispatcher, and
// sends typed text or hex codes.

#include <QDialog>
#include <QGroupBox>
#include <QPushButton>
#include <QTextEdit>
#include <array>
#include <cstdint>

#include "Session.h"

namespace tarvex {

// The transmit window: a paste never takes it past its limit.
class TransmitEdit : public QTextEdit {
  Q_OBJECT
 public:
  using QTextEdit::QTextEdit;
  int MaxLength = 400;
  bool AsciiOnly = false;  // ASCII mode: one byte per character

 protected:
  void insertFromMimeData(const QMimeData* source) override;
};

class TCommMonitor : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kByteLimit = 200;           // "TXD Data (200 byte Limit)"
  static constexpr int kAsciiLimit = kByteLimit;   // characters
  static constexpr int kHexLimit = 2 * kByteLimit; // hex digits
  static constexpr int kReceiveLines = 20;
  static constexpr uint32_t kTxBufferSize = 1024;

  TCommMonitor(Session& session, QWidget* mainWindow);
  ~TCommMonitor() override;

  QGroupBox* RXD_GroupBox = nullptr;
  QTextEdit* ReceiveMemo = nullptr;
  QGroupBox* TXD_GroupBox = nullptr;
  TransmitEdit* TransmitMemo = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* CodeBitBtn = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* MonitorCloseButton = nullptr;

  bool MonitorAsciiMode = false;
  std::array<uint8_t, kTxBufferSize> TxBuffer{};

  // Called by the pump for each received byte while the monitor is open.
  void AppendReceivedByte(uint8_t byte);
  void FormActivate();
  void FormClose();
  void ReceiveMemoChange();
  void TransmitMemoChange();
  // The character to insert for a typed one, or a null character for none.
  QChar TransmitMemoKeyPress(QChar key);
  static QChar FilterHexKey(QChar key);
  void BitBtn1Click();
  void CodeBitBtnClick();
  void Button1Click() { ReceiveMemo->clear(); lastWasCr_ = false; }
  void MonitorCloseButtonClick() { close(); }
  // Fills TxBuffer from the transmit text; the number of bytes to send.
  uint32_t PrepareTransmit(bool asciiMode);
  // Display lines of the receive window, as wrapped.
  int ReceiveLineCount() const;
  // Centred over the main window the first time, then where it was left; modal.
  int ShowModal();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void HexTextToBytes(const QString& text);
  void RemoveFirstReceiveLine();

  Session& session_;
  bool shownBefore_ = false;
  bool otherFormActive_ = false;
  bool lastWasCr_ = false;
  bool trimming_ = false;
};

}  // namespace tarvex
