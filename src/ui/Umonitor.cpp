/*
 * Shows a session's received bytes in a modal dialog and sends bytes that the operator types, in
 * hex or text. Showing the dialog registers a callback with the session; a byte passed to it is
 * appended to ReceiveMemo, whose change signal then trims the oldest display lines. Keys for
 * TransmitMemo pass through the event filter, which also stores the limits that a later paste
 * obeys. Send turns the text into bytes in TxBuffer and hands them to the session.
 * MonitorAsciiMode is read at each of these steps, and hiding or destroying the dialog ends the
 * monitoring.
 */
#include "Umonitor.h"

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QStyle>
#include <QWindow>

#include "Look.h"

namespace tarvex {
namespace {

// Gives -1 for anything but a hex digit, so callers test the sign, not for zero: '0' is a valid 0,
// and 'b' gives 98 - 97 + 10 = 11.
int HexValue(QChar c) {
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  return -1;
}

bool IsLatin1(const QString& text) {
  for (QChar c : text)
    if (c.unicode() > 0xFF) return false;
  return true;
}

QPushButton* MakeButton(const QString& name, const QString& caption, QWidget* parent, QRect geometry) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setFont(ArialFont(kCaptionPx));
  // In a dialog, push buttons are auto-default unless told otherwise, and Enter would then click
  // one.
  b->setAutoDefault(false);
  b->setGeometry(geometry);
  return b;
}

}  // namespace

// Applies the limits to pasted and dropped text, which does not come through the key filter.
void TransmitEdit::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText()) return;
  QString text = source->text();
  if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
    // More than one line: the change handler drops the whole text.
    textCursor().insertText(text);
    return;
  }
  if (AsciiOnly && !IsLatin1(text)) return;  // no byte for such a character
  // Selected characters are about to be replaced, so they count as free: with a limit of 10 and 8
  // characters, 3 of them selected, the room is 10 - (8 - 3) = 5.
  const int room = MaxLength - (toPlainText().size() - textCursor().selectedText().size());
  if (room <= 0) return;
  textCursor().insertText(text.left(room));  // what does not fit is refused
}

TCommMonitor::TCommMonitor(Session& session, QWidget* mainWindow) : QDialog(mainWindow), session_(session) {
  setObjectName(QStringLiteral("CommMonitor"));
  setWindowTitle(QStringLiteral("CommMonitor"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  setFixedSize(562, 566);

  RXD_GroupBox = new QGroupBox(QStringLiteral("RXD Data"), this);
  RXD_GroupBox->setObjectName(QStringLiteral("RXD_GroupBox"));
  RXD_GroupBox->setFont(ArialFont(kCaptionPx));
  RXD_GroupBox->setGeometry(8, 6, 546, 384);

  ReceiveMemo = new QTextEdit(RXD_GroupBox);
  ReceiveMemo->setObjectName(QStringLiteral("ReceiveMemo"));
  ReceiveMemo->setGeometry(10, 22, 526, 353);
  ReceiveMemo->setReadOnly(true);
  ReceiveMemo->setAcceptRichText(false);
  ReceiveMemo->setFont(CourierFont(13));
  ReceiveMemo->setFocusPolicy(Qt::ClickFocus);
  ReceiveMemo->setStatusTip(QStringLiteral("Receive Window"));
  // Hex bytes break at their spaces; a long run of text without spaces still breaks at the edge.
  ReceiveMemo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // A fixed wrap width: the display lines, and so the 20-line limit, do not
  // depend on whether a scroll bar is showing.
  ReceiveMemo->setLineWrapMode(QTextEdit::FixedPixelWidth);
  // 526 is the width given in setGeometry above and must change with it. A frame of 1 and a scroll
  // bar of 16 would leave 526 - 2 - 16 = 508 pixels.
  ReceiveMemo->setLineWrapColumnOrWidth(526 - 2 * ReceiveMemo->frameWidth() -
                                        ReceiveMemo->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  ReceiveMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  {
    QPalette p = ReceiveMemo->palette();
    p.setColor(QPalette::Base, Qt::white);
    ReceiveMemo->setPalette(p);
  }

  TXD_GroupBox = new QGroupBox(QStringLiteral("TXD Data (200 byte Limit)"), this);
  TXD_GroupBox->setObjectName(QStringLiteral("TXD_GroupBox"));
  TXD_GroupBox->setFont(ArialFont(kCaptionPx));
  TXD_GroupBox->setGeometry(8, 400, 546, 70);

  TransmitMemo = new TransmitEdit(TXD_GroupBox);
  TransmitMemo->setObjectName(QStringLiteral("TransmitMemo"));
  TransmitMemo->setGeometry(10, 28, 410, 28);
  TransmitMemo->setAcceptRichText(false);
  TransmitMemo->setLineWrapMode(QTextEdit::NoWrap);
  TransmitMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  TransmitMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  TransmitMemo->setTabChangesFocus(true);
  TransmitMemo->setFont(CourierFont(13));
  TransmitMemo->setStatusTip(QStringLiteral("Transmit Window"));
  TransmitMemo->document()->setDocumentMargin(2);
  {
    QPalette p = TransmitMemo->palette();
    p.setColor(QPalette::Base, kCream);
    TransmitMemo->setPalette(p);
  }
  // The dialog sees the keys before the edit does and can stop it from inserting them itself.
  TransmitMemo->installEventFilter(this);

  BitBtn1 = MakeButton(QStringLiteral("BitBtn1"), QStringLiteral("Send"), TXD_GroupBox, QRect(432, 26, 104, 32));
  CodeBitBtn = MakeButton(QStringLiteral("CodeBitBtn"), QStringLiteral("HEX Code"), this, QRect(18, 500, 116, 36));
  Button1 = MakeButton(QStringLiteral("Button1"), QStringLiteral("Clear"), this, QRect(322, 500, 110, 36));
  MonitorCloseButton = MakeButton(QStringLiteral("MonitorCloseButton"), QStringLiteral("Close"), this,
                                  QRect(442, 500, 110, 36));
  setTabOrder(TransmitMemo, BitBtn1);
  TransmitMemo->setFocus();

  connect(ReceiveMemo, &QTextEdit::textChanged, this, &TCommMonitor::ReceiveMemoChange);
  connect(TransmitMemo, &QTextEdit::textChanged, this, &TCommMonitor::TransmitMemoChange);
  connect(BitBtn1, &QPushButton::clicked, this, &TCommMonitor::BitBtn1Click);
  connect(CodeBitBtn, &QPushButton::clicked, this, &TCommMonitor::CodeBitBtnClick);
  connect(Button1, &QPushButton::clicked, this, &TCommMonitor::Button1Click);
  connect(MonitorCloseButton, &QPushButton::clicked, this, &TCommMonitor::MonitorCloseButtonClick);
  // Another window of the tool taking the focus: coming back counts as activation.
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* w) {
    // A null window means that the focus left the application. That is not counted, so returning
    // from another program keeps both texts.
    if (isVisible() && w && w != windowHandle()) otherFormActive_ = true;
  });
}

// The callback captures this, so it must not outlast the dialog. The base destructor can't be
// relied on for this: by then hideEvent of this class is no longer called.
TCommMonitor::~TCommMonitor() { session_.MonitorOff(); }

int TCommMonitor::ShowModal() {
  if (!shownBefore_) {
    // Only the first showing is centred; later ones keep the place the operator chose. With the
    // main window centred on (500, 400), the 562 by 566 dialog goes to (500 - 280, 400 - 282) =
    // (220, 118).
    if (QWidget* main = parentWidget()) move(main->frameGeometry().center() - rect().center());
    shownBefore_ = true;
  }
  return exec();
}

bool TCommMonitor::event(QEvent* e) {
  // Other activations are ignored, since FormActivate would wipe both texts.
  if (e->type() == QEvent::WindowActivate && otherFormActive_) {
    otherFormActive_ = false;
    FormActivate();
  }
  return QDialog::event(e);
}

void TCommMonitor::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A spontaneous show comes from the window system, such as a restore after minimizing, and must
  // not clear the texts. Resetting the flag keeps the activation that follows a showing from
  // starting the monitor a second time.
  if (!e->spontaneous()) {
    otherFormActive_ = false;
    FormActivate();
    // A dialog gives the focus back to the control that had it last: at every
    // showing the operator types first.
    TransmitMemo->setFocus();
  }
}

void TCommMonitor::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  // Minimizing arrives as a spontaneous hide and leaves the monitor running.
  if (!e->spontaneous()) FormClose();
}

void TCommMonitor::FormActivate() {
  session_.MonitorOn([this](uint8_t byte) { AppendReceivedByte(byte); });
  ReceiveMemo->clear();
  TransmitMemo->clear();
  lastWasCr_ = false;
}

void TCommMonitor::FormClose() { session_.MonitorOff(); }

void TCommMonitor::AppendReceivedByte(uint8_t byte) {
  // A separate cursor appends at the end wherever the operator has clicked or selected in the
  // window.
  QTextCursor cursor(ReceiveMemo->document());
  cursor.movePosition(QTextCursor::End);
  if (!MonitorAsciiMode) {
    // Two digits, zero-padded: byte 10 becomes "0A ".
    cursor.insertText(QStringLiteral("%1 ").arg(byte, 2, 16, QLatin1Char('0')).toUpper());
  } else if (byte == 0) {
    // The window's text ends at a zero character: nothing to add.
  } else if (byte == '\r' || byte == '\n') {
    // CR, LF and CR LF each start one new line.
    if (!(byte == '\n' && lastWasCr_)) cursor.insertBlock();
  } else {
    cursor.insertText(QString(QChar(byte)));
  }
  // For 0D 0A the CR starts the line and sets the flag, so the LF adds nothing and clears it; 0A
  // 0A gives two lines. A zero byte leaves the flag alone, so 0D 00 0A is still one line.
  if (MonitorAsciiMode && byte != 0) lastWasCr_ = byte == '\r';
  ReceiveMemo->moveCursor(QTextCursor::End);
  ReceiveMemo->ensureCursorVisible();
}

// Counts display lines, not paragraphs: three paragraphs, one of them wrapped into four lines,
// give 1 + 4 + 1 = 6. An empty paragraph counts as one.
int TCommMonitor::ReceiveLineCount() const {
  QTextDocument* doc = ReceiveMemo->document();
  doc->documentLayout()->documentSize();  // lays the whole text out
  int lines = 0;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    const QTextLayout* layout = b.layout();
    lines += layout && layout->lineCount() > 0 ? layout->lineCount() : 1;
  }
  return lines;
}

void TCommMonitor::RemoveFirstReceiveLine() {
  QTextDocument* doc = ReceiveMemo->document();
  const QTextBlock first = doc->begin();
  QTextCursor cursor(first);
  const QTextLayout* layout = first.layout();
  // A wrapped paragraph loses just its first display line. An unwrapped one goes together with its
  // separator, so that no empty line is left at the top.
  if (layout && layout->lineCount() > 1) {
    cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor, layout->lineAt(0).textLength());
  } else {
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
}

void TCommMonitor::ReceiveMemoChange() {
  // Each removal changes the text and so calls this handler again; the flag stops that recursion.
  if (trimming_) return;
  trimming_ = true;
  int lines = ReceiveLineCount();
  for (int excess = lines - kReceiveLines; excess > 0; --excess) RemoveFirstReceiveLine();
  // A wrapped run may wrap differently once its head is gone: check again.
  while ((lines = ReceiveLineCount()) > kReceiveLines) RemoveFirstReceiveLine();
  trimming_ = false;
}

void TCommMonitor::TransmitMemoChange() {
  // clear() raises the signal again, but then a single block is left and the handler ends.
  if (TransmitMemo->document()->blockCount() > 1) TransmitMemo->clear();
}

QChar TCommMonitor::FilterHexKey(QChar key) {
  const int value = HexValue(key);
  // Digits are stored in upper case: 'c' has value 12 and gives 'C', while 'g' gives the null
  // character, which means no key.
  return value < 0 ? QChar() : QLatin1Char("0123456789ABCDEF"[value]);
}

// Returns the character to insert, or null to drop it. Line ends are dropped because a second
// block would make TransmitMemoChange clear the text.
QChar TCommMonitor::TransmitMemoKeyPress(QChar key) {
  if (key == QLatin1Char('\r') || key == QLatin1Char('\n')) key = QChar();
  if (MonitorAsciiMode) {
    TransmitMemo->MaxLength = kAsciiLimit;
  } else {
    key = FilterHexKey(key);
    TransmitMemo->MaxLength = kHexLimit;
  }
  // MaxLength and AsciiOnly are what a paste is checked against; they are refreshed here with each
  // typed character, not by the mode button.
  TransmitMemo->AsciiOnly = MonitorAsciiMode;
  return key;
}

// Returning false lets the edit handle the key; true consumes it, after the loop has inserted
// whatever is allowed.
bool TCommMonitor::eventFilter(QObject* watched, QEvent* e) {
  if (watched != TransmitMemo || e->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, e);
  auto* key = static_cast<QKeyEvent*>(e);
  // Tested before the text, because Ctrl combinations can carry control characters that the loop
  // would swallow.
  if (key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
      key->matches(QKeySequence::SelectAll) || key->matches(QKeySequence::Undo) ||
      key->matches(QKeySequence::Redo))
    return false;
  // Tab moves the focus on, as in any other window; it is not a typed character here.
  if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) return false;
  const QString text = key->text();
  if (text.isEmpty()) return false;  // Delete, arrows: no typed character, handled as usual
  for (QChar typed : text) {
    const QChar c = TransmitMemoKeyPress(typed);
    if (c.isNull()) continue;
    if (c == QLatin1Char('\b')) {  // ASCII mode: Backspace as usual
      TransmitMemo->textCursor().deletePreviousChar();
      continue;
    }
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) continue;
    if (MonitorAsciiMode && c.unicode() > 0xFF) continue;  // no single byte for it
    QTextCursor cursor = TransmitMemo->textCursor();
    // The length once the selection is replaced; the new character must still fit on top of it.
    const int length = TransmitMemo->toPlainText().size() - (cursor.selectionEnd() - cursor.selectionStart());
    if (length + 1 > TransmitMemo->MaxLength) continue;
    cursor.insertText(QString(c));
    TransmitMemo->setTextCursor(cursor);
  }
  return true;
}

void TCommMonitor::HexTextToBytes(const QString& text) {
  // Characters that are not hex digits are skipped; an odd last digit is not sent.
  uint32_t count = 0;
  // -1 means that no first digit is waiting; 0 can't serve, being a digit itself. "1 2g3" stores 1
  // * 16 + 2 = 0x12 and leaves the 3 waiting, unsent.
  int high = -1;
  for (QChar c : text) {
    const int v = HexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      if (count >= kByteLimit) break;
      TxBuffer[count++] = static_cast<uint8_t>(high * 16 + v);
      high = -1;
    }
  }
  if (count < kTxBufferSize) TxBuffer[count] = 0;
}

// Fills TxBuffer and returns the number of bytes to send, without the closing zero.
uint32_t TCommMonitor::PrepareTransmit(bool asciiMode) {
  const QString text = TransmitMemo->toPlainText();
  if (asciiMode) {
    // One byte per character, never more than the limit; nothing past the buffer.
    const QByteArray bytes = text.left(kByteLimit).toLatin1();
    const uint32_t count = static_cast<uint32_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), TxBuffer.begin());
    // count can reach kByteLimit, so TxBuffer must hold at least one byte more than that.
    TxBuffer[count] = 0;
    return count;
  }
  int digits = 0;
  for (QChar c : text)
    if (HexValue(c) >= 0) ++digits;
  HexTextToBytes(text);
  // Must agree with what HexTextToBytes stored: "12 3" has three digits, and 3 / 2 = 1 byte.
  return static_cast<uint32_t>(std::min(digits / 2, kByteLimit));
}

void TCommMonitor::BitBtn1Click() {
  if (!session_.PortOpen()) return;
  const uint32_t count = PrepareTransmit(MonitorAsciiMode);
  // Empty text, or a lone hex digit, sends nothing. The text stays in the window and can be sent
  // again.
  if (count != 0) session_.Send(TxBuffer.data(), count);
}

void TCommMonitor::CodeBitBtnClick() {
  // The caption names the mode now in force. Text already in either window is not converted; in
  // hex mode, Send reads just the hex digits of what was typed as text.
  MonitorAsciiMode = !MonitorAsciiMode;
  CodeBitBtn->setText(MonitorAsciiMode ? QStringLiteral("ASC Code") : QStringLiteral("HEX Code"));
}

}  // namespace tarvex
